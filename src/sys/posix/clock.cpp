// The wall clock, the process id and the host name on POSIX.
#include "sys/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <array>

namespace nimbel::sys {

LocalTime LocalTimeOf(std::time_t when) {
  LocalTime local;
  ::localtime_r(&when, &local.fields);
  local.utc_offset_minutes = local.fields.tm_gmtoff / 60;
  return local;
}

WallTime Now() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return {now.tv_sec, now.tv_usec};
}

std::int64_t ProcessId() { return ::getpid(); }

std::string HostName() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) return "localhost";
  return host.data();
}

}  // namespace nimbel::sys
