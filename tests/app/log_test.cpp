// The log file's time stamp: local time with its offset from UTC.
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace nimbel::runtime {
namespace {

TEST(LocalTimestamp, GivesTheLocalTimeAndItsOffset) {
  struct Case {
    const char* tz;
    const char* stamp;
  };
  // 2026-12-24 08:15:02 UTC; POSIX TZ offsets count west of UTC.
  constexpr std::time_t kWhen = 1798100102;
  const Case cases[] = {
      {"UTC0", "2026-12-24T08:15:02+00:00"},
      {"CET-1", "2026-12-24T09:15:02+01:00"},
      {"NST+3:30", "2026-12-24T04:45:02-03:30"},
      {"XXX+11", "2026-12-23T21:15:02-11:00"},
  };
  const char* saved = std::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(LocalTimestamp(kWhen), c.stamp) << c.tz;
  }
  if (saved != nullptr) ::setenv("TZ", old.c_str(), 1);
  if (saved == nullptr) ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace nimbel::runtime
