// The scripted token endpoint: one request per connection, read whole, answered by the script.
#include "support/token_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "http/http.h"
#include "support/sockets.h"

namespace nimbel::test {
namespace {

constexpr Millis kRequestLimit{5000};
constexpr Millis kSilentLimit{60000};

// A self-signed certificate for 127.0.0.1 that is its own CA.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Identity MakeIdentity() {
  Identity id{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), X509_new()};
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 3600);
  X509_set_pubkey(id.cert, id.key);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(id.cert, name);
  AddExtension(id.cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(id.cert, NID_subject_alt_name, "IP:127.0.0.1");
  X509_sign(id.cert, id.key, EVP_sha256());
  return id;
}

// Reads until the head and its Content-Length of body are in; empty on a time-out or close.
template <typename Receive>
std::string ReadRequest(Receive receive, std::string& body) {
  std::string request;
  for (;;) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = request.find("Content-Length: ");
      const std::size_t length =
          at == std::string::npos ? 0 : std::strtoul(&request[at + 16], nullptr, 10);
      if (request.size() >= head_end + 4 + length) {
        body = request.substr(head_end + 4, length);
        return request.substr(0, head_end);
      }
    }
    char chunk[4096];
    const int n = receive(chunk, static_cast<int>(sizeof chunk));
    if (n <= 0) return {};
    request.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Response(const ScriptedReply& reply) {
  return "HTTP/1.1 " + std::to_string(reply.status) +
         " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
}

void SetTimeouts(int fd) {
  timeval limit{kRequestLimit.count() / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

struct TokenServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

std::string TokenJson(const std::string& access, int expires_in, const std::string& refresh) {
  std::string json = R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":)" +
                     std::to_string(expires_in);
  if (!refresh.empty()) json += R"(,"refresh_token":")" + refresh + '"';
  return json + "}";
}

std::string ErrorJson(const std::string& code) { return R"({"error":")" + code + R"("})"; }

TokenServer::TokenServer(std::vector<ScriptedReply> script, Transport transport)
    : script_(std::move(script)), transport_(transport) {
  // A proxy of the environment must not take the loopback requests of the test.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // TLS writes to a client that gave up must fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (transport_ == Transport::kTls) {
    const Identity id = MakeIdentity();
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_->ctx, id.cert);
    SSL_CTX_use_PrivateKey(tls_->ctx, id.key);
    if (FILE* pem = std::fopen(cafile().c_str(), "w")) {
      PEM_write_X509(pem, id.cert);
      std::fclose(pem);
    }
    X509_free(id.cert);
    EVP_PKEY_free(id.key);
  }
  listener_ = ListenLoopback(0);
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!listener_.valid() || !stop_.valid()) return;
  port_ = LocalPort(listener_.get());
  thread_ = std::thread([this] { Serve(); });
}

TokenServer::~TokenServer() {
  if (stop_.valid()) {
    const std::uint64_t one = 1;
    static_cast<void>(::write(stop_.get(), &one, sizeof one));
  }
  if (thread_.joinable()) thread_.join();
}

std::string TokenServer::url(const std::string& path) const {
  return std::string(transport_ == Transport::kTls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<std::map<std::string, std::string>> TokenServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void TokenServer::Serve() {
  for (;;) {
    if (WaitFor(listener_.get(), POLLIN, DeadlineAfter(kUntilClosed), stop_.get()) !=
        Wait::kReady) {
      return;
    }
    test::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.valid()) Answer(std::move(client));
  }
}

void TokenServer::Answer(test::Fd client) {
  SetTimeouts(client.get());
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, client.get());
    if (SSL_accept(ssl) != 1) return SSL_free(ssl);
  }
  const int fd = client.get();
  auto receive = [ssl, fd](char* buffer, int size) {
    if (ssl) return SSL_read(ssl, buffer, size);
    return static_cast<int>(::recv(fd, buffer, static_cast<std::size_t>(size), 0));
  };
  std::string body;
  std::size_t index = 0;
  if (!ReadRequest(receive, body).empty()) {
    const auto fields = http::QueryOf(body).value_or(std::vector<http::Field>{});
    const std::lock_guard lock(mutex_);
    requests_.emplace_back(fields.begin(), fields.end());
    index = std::min(requests_.size(), script_.size()) - 1;
  }
  const ScriptedReply reply = script_.empty() ? ScriptedReply{} : script_[index];
  const Millis wait = reply.silent ? kSilentLimit : reply.delay;
  // The stop descriptor ends a silent or slow reply early, at the end of the test.
  const bool stopped = WaitFor(-1, 0, DeadlineAfter(wait), stop_.get()) == Wait::kStopped;
  const std::string bytes = Response(reply);
  if (!reply.silent && !stopped) {
    if (ssl) {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      static_cast<void>(SendWithin(fd, bytes, kRequestLimit, stop_.get()));
    }
  }
  if (ssl) SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace nimbel::test
