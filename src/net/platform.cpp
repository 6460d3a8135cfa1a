// Polling and name lookup over POSIX.
#include "net/platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbel::net {

// Each round measures the time left against the fixed deadline, so neither an interruption nor a
// capped wait extends it.
PollResult PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return PollResult::kTimedOut;
    // Rounding up turns 0.4 ms into 1; a timeout of 0 would spin until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, events, 0};
    // The one-day cap keeps the value within int; a longer wait takes another round when poll
    // returns 0.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<decltype(ms)>(ms, 24 * 60 * 60 * 1000)));
    // POLLERR and POLLHUP also land here, so ready does not mean the socket is healthy.
    if (r > 0) return PollResult::kReady;
    if (r < 0 && errno != EINTR) return PollResult::kFailed;
  }
}

AddressList LookUpHost(const std::string& host, HostForm form) {
  addrinfo hints{};
  // No AI_ADDRCONFIG: it drops loopback-only families, so a server on ::1 would not resolve.
  hints.ai_family = form == HostForm::kIpv6Literal ? AF_INET6 : AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = form == HostForm::kIpv6Literal ? AI_NUMERICHOST : 0;
  addrinfo* answer = nullptr;
  AddressList found;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0) return found;
  for (const addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    // Guards the copy below against overrunning the storage.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    found.push_back(address);
  }
  ::freeaddrinfo(answer);
  return found;
}

bool ReadsAsIpv4Number(const std::string& host) {
  in_addr ignored{};
  // Short forms pass too: 127.1 reads as 127.0.0.1.
  return ::inet_aton(host.c_str(), &ignored) != 0;
}

}  // namespace nimbel::net
