// TLS beneath a connection: the handshake with certificate checks, and encrypted reads and writes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "net/connection.h"

namespace nimbel::net {

// How a handshake ended.
enum class TlsResult { kOk, kFailed, kUntrusted, kWrongName, kFingerprintMismatch };

struct TlsOptions {
  std::string_view host;         // the name or IP address the certificate must be for
  std::string_view cafile;       // PEM certificates to trust instead of the system store; "": none
  std::string_view fingerprint;  // SHA-256 of the accepted certificate; "": check the chain
};

using Sha256 = std::array<unsigned char, 32>;

// The digest written as 64 hex digits, in either case, optionally split by colons; nullopt for
// anything else.
[[nodiscard]] std::optional<Sha256> ParseFingerprint(std::string_view text);

// Runs the client handshake on `c`'s socket within its idle limit; on kOk every later read and
// write of `c` goes through TLS. The buffer must be empty. Verification is always on: against
// the chain and the host, or, with a fingerprint, against exactly that certificate.
[[nodiscard]] TlsResult StartTls(Connection& c, const TlsOptions& options);

// The TLS counterparts of the connection's receive and send calls; never wait for reading.
// TlsSend answers false when the socket took nothing for the idle limit.
FillResult TlsFill(Connection& c, char* into, std::size_t room);
[[nodiscard]] bool TlsSend(Connection& c, std::string_view text);
// Sends what TLS takes now of `text` without waiting: the bytes taken, or -1 when the connection
// failed. A retry must pass the same bytes first (more may follow).
std::ptrdiff_t TlsSendSome(Connection& c, std::string_view text);
// True when decrypted bytes wait inside TLS, so that a read would not block.
bool TlsPending(const Connection& c);

}  // namespace nimbel::net
