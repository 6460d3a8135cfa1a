// TLS beneath a connection: the handshake with certificate checks, encrypted reads and writes
// through the system layer's socket calls, and the close_notify at the end.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"
#include "tls/fingerprint.h"

namespace nimbel::net {

// How a handshake ended.
enum class TlsResult { kOk, kFailed, kUntrusted, kWrongName, kFingerprintMismatch };

struct TlsOptions {
  std::string_view host;         // the name or IP address the certificate must be for
  std::string_view cafile;       // PEM certificates to trust instead of the system store; "": none
  std::string_view fingerprint;  // SHA-256 of the accepted certificate; "": check the chain
};

// The fingerprint setting's rule is the one both TLS implementations judge by.
using tls::ParseFingerprint;
using tls::Sha256;

// One certificate the server sent, in words.
struct CertificateText {
  std::string subject;  // RFC 2253 form: "CN=server,O=Example"
  std::string issuer;
  std::string not_before;  // "2025-06-01 10:00:00 UTC"
  std::string not_after;
  std::string names;  // subjectAltName: "DNS:localhost, IP Address:127.0.0.1"; "": none
};

// What a handshake showed of the server, as far as it got: also when the certificate was
// refused. Empty texts were not learnt.
struct TlsReport {
  std::string protocol;                // "TLSv1.3"
  std::string cipher;                  // "TLS_AES_256_GCM_SHA384"
  std::vector<CertificateText> chain;  // as the server sent it, its own certificate first
  // SHA-256 of the server's certificate, written as the `fingerprint` setting takes it.
  std::string fingerprint;
  std::string verify_error;  // why the chain or the name did not verify (not with a fingerprint)
  std::string error;         // the TLS library's words on a handshake that failed otherwise
};

// Runs the client handshake on `c`'s socket within its idle limit; on kOk every later read and
// write of `c` goes through TLS. The buffer must be empty. Verification is always on: against
// the chain and the host, or, with a fingerprint, against exactly that certificate. With
// `report`, it receives what the handshake showed, whatever the result.
[[nodiscard]] TlsResult StartTls(Connection& c, const TlsOptions& options,
                                 TlsReport* report = nullptr);

// How long the end of a session may wait for the socket to take its close_notify.
inline constexpr std::chrono::milliseconds kCloseNotifyLimit{1000};

// The TLS counterpart of the connection's receive call; never waits.
FillResult TlsFill(Connection& c, char* into, std::size_t room);
// Sends what TLS takes now of `text` without waiting: the bytes taken, or -1 when the connection
// failed. A retry must pass the same bytes first (more may follow).
std::ptrdiff_t TlsSendSome(Connection& c, std::string_view text);
// True when the last send that took nothing waits for a message of the peer's, not for room.
[[nodiscard]] bool TlsWantsRead(const Connection& c);
// True when decrypted bytes wait inside TLS, so that a read would not block.
bool TlsPending(const Connection& c);
// Ends `c`'s TLS session, if any: sends close_notify (waiting at most kCloseNotifyLimit, within
// the idle limit, for room on the socket), never waits for the peer's own, and frees the
// session. The socket stays open; nothing is sent after a failed session.
void EndTls(Connection& c);

}  // namespace nimbel::net
