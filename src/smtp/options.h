// The session's settings checked before anything is sent: the server's address and the
// envelope's addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "smtp/session.h"

namespace nimbel::smtp {

// Where the mail server is: a host and port, or (LMTP) a UNIX socket's path.
struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // set: the UNIX socket; host and port unused
};

// `server` read as HOST[:PORT] (a bracketed IPv6 address before a port; an unbracketed one is
// all host) or, for LMTP, a path beginning with "/". SMTP's port is 25 unless given; LMTP's
// must be given. Nothing for an empty host, a port outside 1-65535, or a missing LMTP port.
[[nodiscard]] std::optional<ServerAddress> ParseServer(std::string_view server, Protocol protocol);

// The server's address when every setting can be used; else why not (Step::kSettings).
[[nodiscard]] std::variant<ServerAddress, Failure> CheckOptions(const Options& options);

}  // namespace nimbel::smtp
