// The server text to an Internet socket address: dotted texts directly, names by the resolver.
#include "net/resolve.h"

#include <algorithm>
#include <string>

#include "net/platform.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::net {

bool ResolveHost(std::string_view host, sockaddr_in& address) {
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  if (IsDottedAddress(host)) {
    // Not checked: a rejected text leaves all ones, and connecting to that fails later.
    address.sin_addr.s_addr = DottedToAddress(host);
    return true;
  }
  return LookUpHost(host, address.sin_addr);
}

bool IsDottedAddress(std::string_view host) {
  if (std::count(host.begin(), host.end(), '.') != 3) return false;
  std::string rest(host);
  for (int part = 0; part < 4; ++part) {
    if (!text::TextToNumber(text::TakeToken('.', rest)).ok()) return false;
  }
  return true;
}

std::uint32_t DottedToAddress(std::string_view host) { return DottedTextToAddress(host); }

std::uint16_t PortToNetwork(std::uint16_t port) { return htons(port); }

}  // namespace nimbel::net
