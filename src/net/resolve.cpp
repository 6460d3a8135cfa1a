// The server text to addresses: dotted texts directly, IPv6 literals as such, names by the
// resolver within a time limit.
#include "net/resolve.h"

#include <algorithm>
#include <string>

#include "net/lookup.h"
#include "sys/address.h"
#include "sys/resolve.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::net {
namespace {

// 0-255 from plain decimal digits only; -1 for anything else.
int DecimalByte(std::string_view part) {
  if (part.empty()) return -1;
  int value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > 255) return -1;
  }
  return value;
}

}  // namespace

bool ResolveHost(std::string_view host, AddressList& addresses, std::chrono::milliseconds limit) {
  addresses.clear();
  if (IsDottedAddress(host)) {
    if (const auto address = DottedToAddress(host)) addresses.push_back(*address);
    return true;
  }
  const std::string text(host), inner(Unbracketed(host));
  // getaddrinfo would read these as IPv4 numbers; only the strict dotted form is an address.
  if (sys::ReadsAsIpv4Number(inner)) return false;
  addresses = sys::LookUpHost(inner, sys::HostForm::kIpv6Literal);
  if (!addresses.empty()) return true;
  if (inner != text) return false;  // brackets hold an IPv6 literal or nothing usable
  return LookUpWithin(text, limit, addresses);
}

bool IsDottedAddress(std::string_view host) {
  if (std::count(host.begin(), host.end(), '.') != 3) return false;
  std::string rest(host);
  for (int part = 0; part < 4; ++part) {
    if (!text::TextToNumber(text::TakeToken('.', rest)).ok()) return false;
  }
  return true;
}

std::optional<Address> DottedToAddress(std::string_view host) {
  unsigned char bytes[4] = {};
  std::size_t from = 0;
  for (unsigned char& byte : bytes) {
    if (from > host.size()) return std::nullopt;  // fewer than four parts
    const std::size_t dot = std::min(host.find('.', from), host.size());
    const int value = DecimalByte(host.substr(from, dot - from));
    if (value < 0) return std::nullopt;
    byte = static_cast<unsigned char>(value);
    from = dot + 1;
  }
  if (from != host.size() + 1) return std::nullopt;  // more than four parts
  return Ipv4Address(bytes);
}

}  // namespace nimbel::net
