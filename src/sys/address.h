// A socket address of either family, held as the system's opaque bytes, and what is read from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbel::sys {

// One IPv4 or IPv6 socket address as connect() takes it: the platform's record, never read
// by callers, and its length.
struct Address {
  static constexpr std::size_t kCapacity = 128;  // the largest record of every platform
  alignas(8) std::array<std::byte, kCapacity> bytes{};
  std::size_t length = 0;
};

enum class Family { kOther, kIpv4, kIpv6, kLocal };

// The family of `address`; kOther for an empty or unknown record.
[[nodiscard]] Family FamilyOf(const Address& address);
// An IPv4 address from its four bytes in network order (a.b.c.d), port 0.
[[nodiscard]] Address Ipv4Address(const unsigned char (&bytes)[4]);
// `address` with its port set; an address of another family is returned as it is.
[[nodiscard]] Address WithPort(Address address, std::uint16_t port);
// The port of an IPv4 or IPv6 address; 0 for any other.
[[nodiscard]] std::uint16_t PortOf(const Address& address);
// The address without its port, in its numeric text form ("127.0.0.1", "::1"); "" when it has
// none.
[[nodiscard]] std::string AddressText(const Address& address);

// True when `text` is an IPv4 address in dotted-decimal form or an IPv6 address (no brackets).
[[nodiscard]] bool IsIpAddressText(const std::string& text);
// True when the system's old reader (inet_aton) takes `text` as an IPv4 address in any of its
// numeric forms (127.1, 0x7f.1, 2130706433 as well as 127.0.0.1).
[[nodiscard]] bool ReadsAsIpv4Number(const std::string& text);

// The address of the local (UNIX) socket at `path`; nullopt when the path is empty or too long.
[[nodiscard]] std::optional<Address> LocalAddress(std::string_view path);

}  // namespace nimbel::sys
