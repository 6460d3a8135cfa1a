// OpenSSL beneath the connection: context set-up, a bounded handshake, checks, reads and writes.
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "net/address.h"
#include "net/platform.h"

namespace nimbel::net {
namespace {

using Clock = std::chrono::steady_clock;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

bool PipeSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// OpenSSL writes with write(), which raises SIGPIPE on a socket the peer closed: the signal is
// held back during the call and one it raised is taken away, as MSG_NOSIGNAL does for send().
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    was_pending_ = PipeSignalPending();
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipe() {
    if (!was_pending_ && PipeSignalPending()) {
      const timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// With a fingerprint the chain is not asked for: the pinned certificate is checked afterwards.
int AcceptChain(int, X509_STORE_CTX*) { return 1; }

Ctx MakeContext(const TlsOptions& options) {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!options.fingerprint.empty()) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, AcceptChain);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const std::string cafile(options.cafile);
  const int loaded = cafile.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx.get())
                         : SSL_CTX_load_verify_locations(ctx.get(), cafile.c_str(), nullptr);
  // Without trust anchors nothing would verify; an unreadable cafile must not widen trust.
  if (loaded != 1) ctx.reset();
  return ctx;
}

// SNI and the name check for a host name; only the address check for an IP literal.
bool SetPeerName(SSL* ssl, const TlsOptions& options) {
  std::string host(Unbracketed(options.host));  // "[::1]" is checked as the address ::1
  if (IsIpLiteral(host)) {
    if (!options.fingerprint.empty()) return true;
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  // SSL_set_tlsext_host_name spelled out: the macro casts in the old style.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data()) != 1)
    return false;
  return !options.fingerprint.empty() || SSL_set1_host(ssl, host.c_str()) == 1;
}

// Waits for what OpenSSL asked for; false when the deadline passed or the socket failed.
bool AwaitSocket(int fd, int ssl_error, Clock::time_point deadline) {
  const short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  return PollUntil(fd, events, deadline) == PollResult::kReady;
}

bool Handshake(SSL* ssl, int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const QuietPipe quiet;
  for (;;) {
    const int r = SSL_connect(ssl);
    if (r == 1) return true;
    const int error = SSL_get_error(ssl, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    if (!AwaitSocket(fd, error, deadline)) return false;
  }
}

bool FingerprintMatches(SSL* ssl, std::string_view fingerprint) {
  const auto expected = ParseFingerprint(fingerprint);
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!expected || leaf == nullptr) return false;
  Sha256 digest{};
  unsigned int length = 0;
  if (X509_digest(leaf, EVP_sha256(), digest.data(), &length) != 1) return false;
  return length == digest.size() && digest == *expected;
}

TlsResult FailureOf(SSL* ssl) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return TlsResult::kWrongName;
  return verdict == X509_V_OK ? TlsResult::kFailed : TlsResult::kUntrusted;
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int ChunkSize(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

std::optional<Sha256> ParseFingerprint(std::string_view text) {
  Sha256 digest{};
  std::size_t digits = 0;
  for (const char ch : text) {
    if (ch == ':') continue;
    const int value = HexValue(ch);
    if (value < 0 || digits == 2 * digest.size()) return std::nullopt;
    auto& byte = digest[digits / 2];
    byte = static_cast<unsigned char>(byte * 16 + value);
    ++digits;
  }
  if (digits != 2 * digest.size()) return std::nullopt;
  return digest;
}

TlsResult StartTls(Connection& c, const TlsOptions& options) {
  if (!c.fd.valid() || c.eof || !Buffered(c).empty()) return TlsResult::kFailed;
  const Ctx ctx = MakeContext(options);
  if (!ctx || !SetNonBlocking(c.fd.get())) return TlsResult::kFailed;
  std::unique_ptr<ssl_st, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), c.fd.get()) != 1 || !SetPeerName(ssl.get(), options))
    return TlsResult::kFailed;
  const bool done = Handshake(ssl.get(), c.fd.get(), c.idle_limit);
  ERR_clear_error();
  if (!done) return FailureOf(ssl.get());
  if (!options.fingerprint.empty() && !FingerprintMatches(ssl.get(), options.fingerprint))
    return TlsResult::kFingerprintMismatch;
  c.tls = std::move(ssl);
  return TlsResult::kOk;
}

FillResult TlsFill(Connection& c, char* into, std::size_t room) {
  const QuietPipe quiet;  // a read may answer the peer, for one thing with an alert
  const int n = SSL_read(c.tls.get(), into, ChunkSize(room));
  if (n > 0) {
    c.end += static_cast<std::size_t>(n);
    return FillResult::kData;
  }
  const int error = SSL_get_error(c.tls.get(), n);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return FillResult::kWouldBlock;
  // A close alert, an unclean close and a TLS error all end like a closed connection.
  c.eof = true;
  return FillResult::kClosed;
}

bool TlsSend(Connection& c, std::string_view text) {
  auto deadline = Clock::now() + c.idle_limit;
  const QuietPipe quiet;
  while (!text.empty()) {
    const int n = SSL_write(c.tls.get(), text.data(), ChunkSize(text.size()));
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + c.idle_limit;
      continue;
    }
    const int error = SSL_get_error(c.tls.get(), n);
    ERR_clear_error();
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return true;
    if (!AwaitSocket(c.fd.get(), error, deadline)) return false;
  }
  return true;
}

std::ptrdiff_t TlsSendSome(Connection& c, std::string_view text) {
  // The queue may grow, and so move, between a refused write and its retry.
  SSL_set_mode(c.tls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const QuietPipe quiet;
  const int n = SSL_write(c.tls.get(), text.data(), ChunkSize(text.size()));
  if (n > 0) return n;
  const int error = SSL_get_error(c.tls.get(), n);
  ERR_clear_error();
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool TlsPending(const Connection& c) { return SSL_has_pending(c.tls.get()) == 1; }

}  // namespace nimbel::net
