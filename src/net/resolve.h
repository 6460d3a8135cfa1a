// Turning the configured server text into an Internet socket address.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

namespace nimbel::net {

// Clears `address` to family AF_INET only, then fills sin_addr from a dotted text (no resolver
// asked, result true even for a text the conversion rejects) or from the resolver's first IPv4
// answer. False when the resolver has none. sin_port stays 0.
[[nodiscard]] bool ResolveHost(std::string_view host, sockaddr_in& address);
// Exactly three dots and four parts that each read whole by TextToNumber; values unchecked.
bool IsDottedAddress(std::string_view host);
// inet_addr semantics: network order, all bits set for a rejected text.
std::uint32_t DottedToAddress(std::string_view host);
// Host to network byte order.
std::uint16_t PortToNetwork(std::uint16_t port);

}  // namespace nimbel::net
