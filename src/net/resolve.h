// Turning the configured server text into the addresses to connect to.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "net/address.h"

namespace nimbel::net {

// Replaces `addresses` with every address for `host`, ports 0. A dotted text (IsDottedAddress)
// is read by DottedToAddress and never looked up: true even when it does not convert, with no
// address, so connecting fails without a packet. A text that inet_aton reads as an old numeric
// form (127.1, 0x7f.1, 2130706433) is false. An IPv6 literal, bracketed or not, is its address;
// a name goes to the resolver for at most `limit`. False when there is no address.
[[nodiscard]] bool ResolveHost(std::string_view host, AddressList& addresses,
                               std::chrono::milliseconds limit);
// Exactly three dots and four parts that each read whole by TextToNumber; values unchecked.
bool IsDottedAddress(std::string_view host);
// The IPv4 address of four parts of plain decimal digits, each 0-255 (leading zeros are
// decimal); nullopt for any other text.
std::optional<Address> DottedToAddress(std::string_view host);

}  // namespace nimbel::net
