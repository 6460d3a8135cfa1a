// A client TLS session through Windows' Schannel over any byte transport: the handshake, the
// server certificate judged by the program itself, encrypted transfers, the closing alert.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "sys/deadline.h"
#include "tls/transport.h"

namespace nimbel::tls {

// How a handshake ended; the same verdicts as the OpenSSL side's.
enum class HandshakeResult { kOk, kFailed, kUntrusted, kWrongName, kFingerprintMismatch };

struct ClientOptions {
  std::string_view host;         // the name or IP address the certificate must be for
  std::string_view cafile;       // PEM certificates to trust instead of the system store; "": none
  std::string_view fingerprint;  // SHA-256 of the accepted certificate; "": check the chain
};

// The Schannel credentials, context and buffers of one connection; move-only, and every handle
// is released with it (no closing alert is sent then: see CloseSession).
struct SchannelSession {
  SchannelSession();
  ~SchannelSession();
  SchannelSession(SchannelSession&&) noexcept;
  SchannelSession& operator=(SchannelSession&&) noexcept;

  struct State;
  std::unique_ptr<State> state;
};

// Runs the client handshake over `transport` by `deadline` with TLS 1.2 or 1.3 (where the
// system offers 1.3), then judges the certificate: with a fingerprint only that digest; else
// the chain (system store, or only cafile's certificates) and the host. kOk makes `session`
// ready for the calls below; nothing else does, and no verdict but kOk sends application data.
[[nodiscard]] HandshakeResult StartSession(SchannelSession& session, Transport& transport,
                                           const ClientOptions& options, sys::Deadline deadline);

// Encrypts and sends all of `text` by `deadline`; kDone, or why not.
[[nodiscard]] IoStatus SessionSend(SchannelSession& session, Transport& transport,
                                   std::string_view text, sys::Deadline deadline);

// Decrypted bytes into `room`: what waits inside the session at once, else what arrives by
// `deadline`. kClosed after the server's close_notify (or a close without one), once the bytes
// before it are taken; kFailed for a record that does not decrypt.
[[nodiscard]] IoResult SessionReceive(SchannelSession& session, Transport& transport,
                                      std::span<char> room, sys::Deadline deadline);

// True when decrypted bytes wait inside the session, so SessionReceive would not wait.
[[nodiscard]] bool SessionPending(const SchannelSession& session);

// Sends the closing alert (close_notify) by `deadline`; the session takes no more data after.
[[nodiscard]] IoStatus CloseSession(SchannelSession& session, Transport& transport,
                                    sys::Deadline deadline);

// The protocol the handshake agreed on ("TLS 1.2", "TLS 1.3"), or "" before one.
[[nodiscard]] std::string_view SessionProtocol(const SchannelSession& session);

}  // namespace nimbel::tls
