// The name look-up over POSIX: getaddrinfo, stream addresses of both families.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "sys/resolve.h"

namespace nimbel::sys {

std::vector<Address> LookUpHost(const std::string& host, HostForm form) {
  addrinfo hints{};
  // No AI_ADDRCONFIG: it drops loopback-only families, so a server on ::1 would not resolve.
  hints.ai_family = form == HostForm::kIpv6Literal ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = form == HostForm::kIpv6Literal ? AI_NUMERICHOST : 0;
  addrinfo* answer = nullptr;
  std::vector<Address> found;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0) return found;
  for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (a->ai_addrlen > Address::kCapacity) continue;
    Address address;
    std::memcpy(address.bytes.data(), a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    found.push_back(address);
  }
  ::freeaddrinfo(answer);
  return found;
}

}  // namespace nimbel::sys
