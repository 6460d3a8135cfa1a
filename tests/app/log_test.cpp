// The log file: its time stamp (local time with its offset from UTC) and its line cleaner.
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/temp_dir.h"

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

// Every byte a terminal could take for a control (C0, DEL, C1: 0x9B is a one-byte CSI) is a
// blank; the secret is masked first, so one holding such a byte (UTF-8 "Ä" is C3 84) is found.
TEST(LogEvent, BlanksSevenAndEightBitControlsAndMasksTheSecret) {
  const struct {
    std::string quoted;
    std::string logged;
  } cases[] = {
      {"a\x1b[2Jb", "a [2Jb"},
      {"a\x9b"
       "2Jb\x7f\x80\x9f",
       "a 2Jb   "},
      {"keep \xa0\xc3\xa9 text", "keep \xa0\xc3\xa9 text"},
      {"pass p\xc3\x84ss!", "pass ****!"},
  };
  test::TempDir dir;
  const std::string path = (dir / "log").string();
  LogFile log;
  ASSERT_TRUE(OpenLog(log, path, "p\xc3\x84ss"));
  for (const auto& c : cases) LogEvent(&log, "said ", c.quoted);
  const std::string text = test::ReadFile(dir / "log");
  std::size_t at = 0;
  for (const auto& c : cases) {
    const std::size_t line = text.find(" said ", at);
    ASSERT_NE(line, std::string::npos);
    const std::size_t end = text.find('\n', line);
    EXPECT_EQ(text.substr(line + 6, end - line - 6), c.logged);
    at = end;
  }
}

// A named pipe or a device in the log's place is refused at once, never waited on.
TEST(OpenLog, RefusesANamedPipeOrADevice) {
  test::TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    LogFile log;
    EXPECT_FALSE(OpenLog(log, path, ""));
    EXPECT_TRUE(log.error.refused) << path;
  }
}

}  // namespace
}  // namespace nimbel::runtime
