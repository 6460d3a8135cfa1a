// Reading the server text and checking the envelope settings.
#include "smtp/options.h"

#include <algorithm>

#include "net/address.h"
#include "smtp/envelope.h"

namespace nimbel::smtp {
namespace {

// Turns the server setting into a ServerAddress and rejects settings that cannot be used.
// CheckOptions parses the server first, then looks at recipients, sender and helo, returning the
// first failure it meets. ParseServer splits host from port and leaves the digits to PortNumber,
// whose empty result makes the whole address unusable.
std::optional<std::uint16_t> PortNumber(std::string_view text) {
  // Five digits at most keep value within 99999, so it cannot overflow before the range check;
  // "00025" still reads as 25.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The step stays at its default, kSettings.
Failure Unusable(std::string reason) {
  Failure f;
  f.reason = std::move(reason);
  return f;
}

}  // namespace

std::optional<ServerAddress> ParseServer(std::string_view server, Protocol protocol) {
  if (protocol == Protocol::kLmtp && server.starts_with('/')) {
    ServerAddress unix_socket;
    unix_socket.path = server;
    return unix_socket;
  }
  std::string_view host = server;
  std::optional<std::uint16_t> port = kSmtpPort;
  const std::size_t colon = server.rfind(':');
  // Several colons without a leading bracket mean a bare IPv6 address: "::1" is all host, while
  // "[::1]:25" splits at its last colon.
  const bool bare_ipv6 =
      std::count(server.begin(), server.end(), ':') > 1 && !server.starts_with('[');
  if (colon != std::string_view::npos && !bare_ipv6 && !server.ends_with(']')) {
    host = server.substr(0, colon);
    port = PortNumber(server.substr(colon + 1));
  } else if (protocol == Protocol::kLmtp) {
    return std::nullopt;
  }
  host = net::Unbracketed(host);
  if (host.empty() || !port) return std::nullopt;
  ServerAddress address;
  address.host = host;
  address.port = *port;
  return address;
}

std::variant<ServerAddress, Failure> CheckOptions(const Options& o) {
  const auto where = ParseServer(o.server, o.protocol);
  if (!where) {
    return Unusable(o.protocol == Protocol::kLmtp
                        ? "The LMTP server must be given as HOST:PORT or /PATH."
                        : "The SMTP server must be given as HOST or HOST:PORT.");
  }
  if (o.recipients.empty()) return Unusable("No recipient is set for the mail server.");
  for (const std::string& recipient : o.recipients) {
    if (!UsableAddress(recipient, false)) {
      return Unusable("The recipient address " + recipient + " cannot be used.");
    }
  }
  if (o.sender && !UsableAddress(*o.sender, true)) {
    return Unusable("The sender address " + *o.sender + " cannot be used.");
  }
  // The name goes into the EHLO line unchanged, so a CR or LF would end that command early.
  if (o.helo.find_first_of(" \r\n") != std::string::npos) {
    return Unusable("The helo name cannot hold spaces.");
  }
  return *where;
}

}  // namespace nimbel::smtp
