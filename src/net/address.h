// A socket address of either family, and the list of them that a server text resolves to.
#pragma once

#include <string_view>
#include <vector>

#include "sys/address.h"

namespace nimbel::net {

// One IPv4 or IPv6 socket address, as the system layer holds it.
using Address = sys::Address;
// In the order the connection attempts take them (the resolver's, RFC 6724).
using AddressList = std::vector<Address>;

using sys::AddressText;
using sys::Ipv4Address;
using sys::WithPort;

// The text inside "[...]" for a bracketed host text; any other text as it is.
std::string_view Unbracketed(std::string_view host);

}  // namespace nimbel::net
