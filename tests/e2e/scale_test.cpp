// The built program on large mailboxes from a private Dovecot: complete, exact, in little memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

constexpr long kMemoryLimitKiB = 16 * 1024;

struct Fetch {
  ProcessResult process;
  long peak_kib = -1;  // the program's peak resident set
  std::string mailbox;
};

// Runs the program against `server` with deletion, under /usr/bin/time for its peak memory.
Fetch FetchAll(const Dovecot& server, std::chrono::milliseconds deadline) {
  TempDir dir;
  EXPECT_TRUE(WriteConfig(dir.path(), {.port = server.port(), .deleteafter = true}));
  Fetch f;
  f.process =
      RunProcess("/usr/bin/time", {"-f", "%M", "-o", (dir / "peak").string(), NIMBEL_BINARY},
                 {.directory = dir.path(), .deadline = deadline});
  const std::string peak = ReadFile(dir / "peak");
  if (!peak.empty()) f.peak_kib = std::strtol(peak.c_str(), nullptr, 10);
  ::testing::Test::RecordProperty("peak_kib", std::to_string(f.peak_kib));
  f.mailbox = ReadFile(dir / "mail.txt");
  return f;
}

// Why the scale runs cannot run here; "" when they can.
std::string Unavailable(Dovecot& server) {
  if (!std::filesystem::exists("/usr/bin/time")) return "no /usr/bin/time to measure memory";
  const std::string why = server.Start();
  return why.empty() ? "" : "no private Dovecot here: " + why;
}

// The whole mailbox fetched exactly, deleted on the server, in flat memory.
void ExpectFetchedExactly(const Fetch& f, const std::string& expected, const Dovecot& server) {
  EXPECT_TRUE(f.mailbox == expected)
      << "the mailbox differs from what was served (" << f.mailbox.size() << " bytes, "
      << expected.size() << " expected)";
  EXPECT_GT(f.peak_kib, 0);
#ifndef __SANITIZE_ADDRESS__  // its shadow memory and quarantine are not the program's
  EXPECT_LT(f.peak_kib, kMemoryLimitKiB);
#endif
  EXPECT_EQ(server.CountMessages(), 0u) << server.Log();
}

TEST(Scale, TenThousandSmallMessages) {
  Dovecot server;
  const std::string why = Unavailable(server);
  if (!why.empty()) GTEST_SKIP() << why;
  std::string expected;
  for (int i = 1; i <= 10000; ++i) {
    const std::string n = std::to_string(i);
    const std::string m = "From: m" + n + "@example.net\nSubject: " + n + "\n\nbody " + n + "\n" +
                          (i % 3 == 0 ? ".dot\n" : "") + (i % 5 == 0 ? "\n.\n" : "");
    ASSERT_TRUE(server.AddMessage(m)) << i;
    expected += ServedMessage(m);
  }
  const Fetch f = FetchAll(server, 150s);
  ASSERT_FALSE(f.process.timed_out);
  EXPECT_EQ(f.process.exit_code, 0) << f.process.err;
  EXPECT_NE(f.process.out.find("10000 New messages!"), std::string::npos);
  ExpectFetchedExactly(f, expected, server);
}

TEST(Scale, OneMessageOf200MiB) {
  Dovecot server;
  const std::string why = Unavailable(server);
  if (!why.empty()) GTEST_SKIP() << why;
  std::string message = "From: big@example.net\nSubject: big\n\n";
  const std::string lines[] = {std::string(99, 'x') + "\n", "." + std::string(60, 'y') + "\n", "\n",
                               std::string(5000, 'z') + "\n", ".\n"};
  for (std::size_t i = 0; message.size() < (std::size_t{200} << 20); ++i) {
    message += lines[i % 16 == 0 ? 1 + i / 16 % 4 : 0];
  }
  ASSERT_TRUE(server.AddMessage(message));
  const std::string expected = ServedMessage(message);
  message = std::string();
  const Fetch f = FetchAll(server, 120s);
  ASSERT_FALSE(f.process.timed_out);
  EXPECT_EQ(f.process.exit_code, 0) << f.process.err;
  ExpectFetchedExactly(f, expected, server);
}

}  // namespace
}  // namespace nimbel::test
