// Host texts as the configuration writes them.
#include "net/address.h"

namespace nimbel::net {

std::string_view Unbracketed(std::string_view host) {
  // The size test comes first because front and back need a non-empty view. "[::1]" becomes "::1",
  // still pointing into the caller's characters, and "[]" becomes empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace nimbel::net
