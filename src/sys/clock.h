// The wall clock as the log and the mail files show it, and the names that make a file unique.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace nimbel::sys {

// A moment of the wall clock in local time.
struct LocalTime {
  std::tm fields{};             // the local calendar time
  long utc_offset_minutes = 0;  // east of UTC
};

// `when` (seconds since the epoch) in local time.
[[nodiscard]] LocalTime LocalTimeOf(std::time_t when);

// Now, in seconds and microseconds since the epoch.
struct WallTime {
  std::int64_t seconds = 0;
  std::int64_t micros = 0;
};
[[nodiscard]] WallTime Now();

// This process's id; the host's name ("localhost" when it has none).
[[nodiscard]] std::int64_t ProcessId();
[[nodiscard]] std::string HostName();

}  // namespace nimbel::sys
