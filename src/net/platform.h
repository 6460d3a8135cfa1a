// The few socket and system services the TCP client layer needs, over POSIX.
#pragma once

#include <chrono>
#include <string>

#include "net/address.h"

namespace nimbel::net {

enum class PollResult { kReady, kTimedOut, kFailed };

// Waits until `events` (poll's POLLIN, POLLOUT) are ready on `fd` or `deadline` has passed;
// an interrupted poll is asked again. kFailed when poll itself fails.
PollResult PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);

enum class HostForm { kName, kIpv6Literal };

// Every stream address getaddrinfo gives for `host`, of either family, in its order (port 0).
// kIpv6Literal asks for a numeric IPv6 address only, which never queries anything. Empty when
// there is no answer. Blocks for as long as the system's resolver takes.
AddressList LookUpHost(const std::string& host, HostForm form);

// True when inet_aton takes `host` as an IPv4 address (any of its old numeric forms).
bool ReadsAsIpv4Number(const std::string& host);

}  // namespace nimbel::net
