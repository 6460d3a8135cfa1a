// Building, changing and printing socket addresses of either family.
#include "net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace nimbel::net {

namespace {

// The record of `address`'s family, copied out: the storage holds no object of that type.
template <typename Record>
Record As(const Address& address) {
  Record record{};
  std::memcpy(&record, &address.storage, sizeof record);
  return record;
}

template <typename Record>
void Store(Address& address, const Record& record) {
  // Overwrites only the record's own size at the start of the storage; the length is left to the
  // caller.
  std::memcpy(&address.storage, &record, sizeof record);
}

}  // namespace

Address Ipv4Address(const unsigned char (&bytes)[4]) {
  Address address;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The bytes are already in network order, first part of the dotted form first, so they are
  // copied without swapping.
  std::memcpy(&in.sin_addr, bytes, sizeof bytes);
  Store(address, in);
  address.length = sizeof in;
  return address;
}

// Works on its own copy, so the caller's address keeps its port. An address of another family
// comes back unchanged.
Address WithPort(Address address, std::uint16_t port) {
  if (address.family() == AF_INET) {
    auto in = As<sockaddr_in>(address);
    in.sin_port = htons(port);
    Store(address, in);
  } else if (address.family() == AF_INET6) {
    auto in6 = As<sockaddr_in6>(address);
    in6.sin6_port = htons(port);
    Store(address, in6);
  }
  return address;
}

std::string AddressText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = "";
  // Both views are copied out before the family is looked at, so that the chosen pointer refers to
  // a local that outlives the conversion.
  const auto in = As<sockaddr_in>(address);
  const auto in6 = As<sockaddr_in6>(address);
  const void* bytes = address.family() == AF_INET6 ? static_cast<const void*>(&in6.sin6_addr)
                                                   : static_cast<const void*>(&in.sin_addr);
  // A family other than the two internet ones fails here and gives an empty text.
  if (::inet_ntop(address.family(), bytes, text, sizeof text) == nullptr) return "";
  return text;
}

std::string_view Unbracketed(std::string_view host) {
  // The size test comes first because front and back need a non-empty view. "[::1]" becomes "::1",
  // still pointing into the caller's characters, and "[]" becomes empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace nimbel::net
