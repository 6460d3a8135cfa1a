// OpenSSL beneath the connection: context set-up, a bounded handshake, checks, reads and writes.
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "net/address.h"
#include "sys/deadline.h"
#include "sys/sockets.h"

namespace nimbel::net {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// OpenSSL reads and writes the socket through this BIO, that is through the system layer's
// calls: no send raises SIGPIPE and the socket needs no mode of its own. The connection may
// move, so each entry into OpenSSL first points the link at its socket (Bound).
struct Link {
  const sys::Socket* socket = nullptr;
  bool eof = false;
};

Link& LinkOf(BIO* bio) { return *static_cast<Link*>(BIO_get_data(bio)); }

int LinkWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const sys::IoResult sent = sys::Send(*LinkOf(bio).socket, {data, size});
  if (sent.status == sys::IoStatus::kDone) {
    *written = sent.bytes;
    return 1;
  }
  if (sent.status == sys::IoStatus::kWouldBlock) BIO_set_retry_write(bio);
  return 0;
}

int LinkRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  const sys::IoResult got = sys::Receive(*LinkOf(bio).socket, {data, size});
  if (got.status == sys::IoStatus::kDone) {
    *read = got.bytes;
    return 1;
  }
  if (got.status == sys::IoStatus::kWouldBlock) {
    BIO_set_retry_read(bio);
  } else {
    LinkOf(bio).eof = true;
  }
  return 0;
}

long LinkControl(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return LinkOf(bio).eof ? 1 : 0;
  return 0;
}

int LinkCreate(BIO* bio) {
  auto* link = new (std::nothrow) Link;
  if (link == nullptr) return 0;
  BIO_set_data(bio, link);
  BIO_set_init(bio, 1);
  return 1;
}

int LinkDestroy(BIO* bio) {
  delete static_cast<Link*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// Made once, kept for the process.
BIO_METHOD* LinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nimbel socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, LinkWrite);
    BIO_meth_set_read_ex(m, LinkRead);
    BIO_meth_set_ctrl(m, LinkControl);
    BIO_meth_set_create(m, LinkCreate);
    BIO_meth_set_destroy(m, LinkDestroy);
    return m;
  }();
  return method;
}

// Gives `ssl` a link to `socket`; false when none could be made.
bool Attach(SSL* ssl, const sys::Socket& socket) {
  BIO_METHOD* method = LinkMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return false;
  LinkOf(bio).socket = &socket;
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// The connection's session, its link pointed at the connection's socket where it is now.
SSL* Bound(Connection& c) {
  LinkOf(SSL_get_rbio(c.tls.get())).socket = &c.socket;
  return c.tls.get();
}

// After a fatal error nothing more may be sent, close_notify included.
void MarkFailed(SSL* ssl) { SSL_set_quiet_shutdown(ssl, 1); }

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
  if (sys::IsIpAddressText(host)) {
    if (!options.fingerprint.empty()) return true;
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  // SSL_set_tlsext_host_name spelled out: the macro casts in the old style.
  if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data()) != 1)
    return false;
  return !options.fingerprint.empty() || SSL_set1_host(ssl, host.c_str()) == 1;
}

// Waits for what OpenSSL asked for; false when the deadline passed or the wait failed.
bool AwaitSocket(const sys::Socket& socket, int ssl_error, const sys::Deadline& deadline) {
  const auto interest =
      ssl_error == SSL_ERROR_WANT_WRITE ? sys::Interest::kWrite : sys::Interest::kRead;
  return sys::WaitSocket(socket, interest, deadline).status == sys::WaitStatus::kReady;
}

bool Retryable(int ssl_error) {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

bool Handshake(SSL* ssl, const sys::Socket& socket, std::chrono::milliseconds limit) {
  const auto deadline = sys::Deadline::After(limit);
  for (;;) {
    const int r = SSL_connect(ssl);
    if (r == 1) return true;
    const int error = SSL_get_error(ssl, r);
    if (!Retryable(error) || !AwaitSocket(socket, error, deadline)) return false;
  }
}

// Sends close_notify, giving the socket until `deadline` to take it; the peer's own alert is
// not waited for (RFC 8446 section 6.1 lets the closing side go).
void SendCloseNotify(SSL* ssl, const sys::Socket& socket, const sys::Deadline& deadline) {
  for (;;) {
    const int r = SSL_shutdown(ssl);
    if (r >= 0) return;  // 0: ours is sent; 1: the peer's had come too
    // Only room for ours is waited for: another call would wait to read the peer's.
    const int error = SSL_get_error(ssl, r);
    if (error != SSL_ERROR_WANT_WRITE || !AwaitSocket(socket, error, deadline)) return;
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

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using MemoryBio = std::unique_ptr<BIO, BioFree>;

// What was written to a memory BIO.
std::string TextOf(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : "";
}

std::string NameText(const X509_NAME* name) {
  const MemoryBio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  return TextOf(bio.get());
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "";
  char text[96];  // room for any int the fields hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The subjectAltName entries as OpenSSL prints them, joined by ", ".
std::string AltNamesText(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return "";
  const MemoryBio bio(BIO_new(BIO_s_mem()));
  // The stack macros cast in the old style: the untyped calls instead.
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(names);
  for (int i = 0; bio && i < OPENSSL_sk_num(stack); ++i) {
    if (i > 0) BIO_puts(bio.get(), ", ");
    GENERAL_NAME_print(bio.get(), static_cast<GENERAL_NAME*>(OPENSSL_sk_value(stack, i)));
  }
  GENERAL_NAMES_free(names);
  return bio ? TextOf(bio.get()) : "";
}

CertificateText Describe(X509* cert) {
  return {.subject = NameText(X509_get_subject_name(cert)),
          .issuer = NameText(X509_get_issuer_name(cert)),
          .not_before = TimeText(X509_get0_notBefore(cert)),
          .not_after = TimeText(X509_get0_notAfter(cert)),
          .names = AltNamesText(cert)};
}

// Upper-case hex pairs split by colons, as ParseFingerprint reads them.
std::string FingerprintText(X509* cert) {
  Sha256 digest{};
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest.data(), &length) != 1) return "";
  std::string text;
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  for (unsigned int i = 0; i < length && i < digest.size(); ++i) {
    if (i > 0) text += ':';
    text += kDigits[digest[i] >> 4U];
    text += kDigits[digest[i] & 0x0FU];
  }
  return text;
}

// The chain the server sent: on the client side it holds the server's own certificate first,
// and it is kept also when verification refused it.
void DescribeChain(SSL* ssl, TlsReport& report) {
  const auto* chain = reinterpret_cast<const OPENSSL_STACK*>(SSL_get_peer_cert_chain(ssl));
  if (chain == nullptr) return;
  for (int i = 0; i < OPENSSL_sk_num(chain); ++i) {
    auto* cert = static_cast<X509*>(OPENSSL_sk_value(chain, i));
    if (i == 0) report.fingerprint = FingerprintText(cert);
    report.chain.push_back(Describe(cert));
  }
}

// Before the error queue is cleared: what the handshake showed.
void DescribeSession(SSL* ssl, const TlsOptions& options, bool done, TlsReport& report) {
  report = {};
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl); cipher != nullptr) {
    report.protocol = SSL_get_version(ssl);
    report.cipher = SSL_CIPHER_get_name(cipher);
  }
  DescribeChain(ssl, report);
  const long verdict = SSL_get_verify_result(ssl);
  if (options.fingerprint.empty() && verdict != X509_V_OK && !report.chain.empty()) {
    report.verify_error = X509_verify_cert_error_string(verdict);
  }
  const char* reason = done ? nullptr : ERR_reason_error_string(ERR_peek_error());
  if (reason != nullptr && report.verify_error.empty()) report.error = reason;
}

int ChunkSize(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

TlsResult StartTls(Connection& c, const TlsOptions& options, TlsReport* report) {
  if (!c.socket.valid() || c.eof || !Buffered(c).empty()) return TlsResult::kFailed;
  const Ctx ctx = MakeContext(options);
  if (!ctx) return TlsResult::kFailed;
  std::unique_ptr<ssl_st, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || !Attach(ssl.get(), c.socket) || !SetPeerName(ssl.get(), options))
    return TlsResult::kFailed;
  const bool done = Handshake(ssl.get(), c.socket, c.idle_limit);
  if (report != nullptr) DescribeSession(ssl.get(), options, done, *report);
  ERR_clear_error();
  if (!done) return FailureOf(ssl.get());
  c.tls = std::move(ssl);
  if (!options.fingerprint.empty() && !FingerprintMatches(c.tls.get(), options.fingerprint)) {
    EndTls(c);  // a session was made: it ends as any other does
    return TlsResult::kFingerprintMismatch;
  }
  return TlsResult::kOk;
}

FillResult TlsFill(Connection& c, char* into, std::size_t room) {
  SSL* ssl = Bound(c);
  const int n = SSL_read(ssl, into, ChunkSize(room));
  if (n > 0) {
    c.end += static_cast<std::size_t>(n);
    return FillResult::kData;
  }
  const int error = SSL_get_error(ssl, n);
  ERR_clear_error();
  if (Retryable(error)) return FillResult::kWouldBlock;
  // A close alert, an unclean close and a TLS error all end like a closed connection; only
  // the close alert is answered with ours.
  if (error != SSL_ERROR_ZERO_RETURN) MarkFailed(ssl);
  c.eof = true;
  return FillResult::kClosed;
}

std::ptrdiff_t TlsSendSome(Connection& c, std::string_view text) {
  // The queue may grow, and so move, between a refused write and its retry.
  SSL* ssl = Bound(c);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const int n = SSL_write(ssl, text.data(), ChunkSize(text.size()));
  if (n > 0) return n;
  const int error = SSL_get_error(ssl, n);
  ERR_clear_error();
  if (Retryable(error)) return 0;
  MarkFailed(ssl);
  return -1;
}

bool TlsWantsRead(const Connection& c) { return SSL_want_read(c.tls.get()) == 1; }

bool TlsPending(const Connection& c) { return SSL_has_pending(c.tls.get()) == 1; }

void EndTls(Connection& c) {
  if (!c.tls) return;
  if (c.socket.valid() && SSL_is_init_finished(c.tls.get()) == 1) {
    const auto limit = std::min(c.idle_limit, kCloseNotifyLimit);
    SendCloseNotify(Bound(c), c.socket, sys::Deadline::After(limit));
  }
  ERR_clear_error();
  c.tls.reset();
}

}  // namespace nimbel::net
