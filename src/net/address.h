// A socket address of either family, and the list of them that a server text resolves to.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::net {

// One IPv4 or IPv6 socket address, as connect() takes it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// In the order the connection attempts take them (the resolver's, RFC 6724).
using AddressList = std::vector<Address>;

// An IPv4 address from its four bytes in network order (a.b.c.d), port 0.
Address Ipv4Address(const unsigned char (&bytes)[4]);
// `address` with its port set (host byte order in, network order stored).
Address WithPort(Address address, std::uint16_t port);
// The address without its port, in the usual text form ("127.0.0.1", "::1").
std::string AddressText(const Address& address);

// The text inside "[...]" for a bracketed host text; any other text as it is.
std::string_view Unbracketed(std::string_view host);

}  // namespace nimbel::net
