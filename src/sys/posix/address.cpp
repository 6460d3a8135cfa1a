// Socket addresses over POSIX: the records of both families, read and written by copy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "sys/address.h"

namespace nimbel::sys {
namespace {

// Builds and reads socket address records by copying whole sockaddr structs in and out of
// Address's plain bytes. Store fills the bytes and the length; As copies them back as one family's
// record. FamilyOf picks which record applies, and the port and text functions branch on its
// answer. This check holds the byte array to at least the platform's largest record, which the
// copies rely on.
static_assert(sizeof(sockaddr_storage) <= Address::kCapacity);

// The record of `address`'s family, copied out: the bytes hold no object of that type.
template <typename Record>
Record As(const Address& address) {
  // The copy goes by the size of Record, not by address.length, so the fields mean something only
  // when FamilyOf matches Record.
  Record record{};
  std::memcpy(&record, address.bytes.data(), std::min(sizeof record, address.bytes.size()));
  return record;
}

// Bytes past the record keep their old values; the callers here start from a fresh, zeroed
// Address.
template <typename Record>
void Store(Address& address, const Record& record) {
  std::memcpy(address.bytes.data(), &record, sizeof record);
  address.length = sizeof record;
}

}  // namespace

Family FamilyOf(const Address& address) {
  // A default Address has length 0 and ends here, before its bytes are read as a family.
  if (address.length < sizeof(sa_family_t)) return Family::kOther;
  switch (As<sockaddr_storage>(address).ss_family) {
    case AF_INET:
      return Family::kIpv4;
    case AF_INET6:
      return Family::kIpv6;
    case AF_UNIX:
      return Family::kLocal;
    default:
      return Family::kOther;
  }
}

std::optional<Address> LocalAddress(std::string_view path) {
  sockaddr_un record{};
  // The equal case is refused to keep room for the closing NUL, which the zeroed record supplies:
  // a 108-byte sun_path takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof record.sun_path) return std::nullopt;
  record.sun_family = AF_UNIX;
  std::memcpy(record.sun_path, path.data(), path.size());
  Address address;
  Store(address, record);
  return address;
}

Address Ipv4Address(const unsigned char (&bytes)[4]) {
  Address address;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, bytes, sizeof bytes);
  Store(address, in);
  return address;
}

Address WithPort(Address address, std::uint16_t port) {
  if (FamilyOf(address) == Family::kIpv4) {
    auto in = As<sockaddr_in>(address);
    // Ports are kept in network order: 110 is stored as the bytes 0x00 0x6E, and PortOf turns them
    // back.
    in.sin_port = htons(port);
    std::memcpy(address.bytes.data(), &in, sizeof in);
  } else if (FamilyOf(address) == Family::kIpv6) {
    auto in6 = As<sockaddr_in6>(address);
    in6.sin6_port = htons(port);
    std::memcpy(address.bytes.data(), &in6, sizeof in6);
  }
  return address;
}

std::uint16_t PortOf(const Address& address) {
  if (FamilyOf(address) == Family::kIpv4) return ntohs(As<sockaddr_in>(address).sin_port);
  if (FamilyOf(address) == Family::kIpv6) return ntohs(As<sockaddr_in6>(address).sin6_port);
  return 0;
}

std::string AddressText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = "";
  const auto in = As<sockaddr_in>(address);
  const auto in6 = As<sockaddr_in6>(address);
  const Family family = FamilyOf(address);
  if (family == Family::kOther) return "";
  const void* bytes = family == Family::kIpv6 ? static_cast<const void*>(&in6.sin6_addr)
                                              : static_cast<const void*>(&in.sin_addr);
  const int af = family == Family::kIpv6 ? AF_INET6 : AF_INET;
  if (::inet_ntop(af, bytes, text, sizeof text) == nullptr) return "";
  return text;
}

bool IsIpAddressText(const std::string& text) {
  // Sized for the larger family, 16 bytes, so either parse fits; only the verdict is used.
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

bool ReadsAsIpv4Number(const std::string& text) {
  in_addr ignored{};
  return ::inet_aton(text.c_str(), &ignored) != 0;
}

}  // namespace nimbel::sys
