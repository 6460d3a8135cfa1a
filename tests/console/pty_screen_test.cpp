// The pty harness itself: what end-to-end tests rely on when they judge a program's screen.
#include "support/pty_screen.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nimbel::test {
namespace {

TEST(RunInPty, PassesDirectoryTermAndExitCodeAndKeepsBytesUnchanged) {
  PtyOptions options;
  options.working_directory = "/";
  options.columns = 40;
  options.rows = 10;
  const PtyRun run = RunInPty(
      "/bin/sh", {"-c", "printf '%s|%s\\n' \"$PWD\" \"$TERM\"; stty size; exit 3"}, options);
  if (!run.started) GTEST_SKIP() << "cannot run in a pseudo-terminal: " << run.error;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.output, "/|xterm\n10 40\n");  // no CR added: output processing is off
  EXPECT_EQ(run.screen.columns, 40);
  EXPECT_EQ(run.screen.RowText(2).substr(0, 13), "       10 40 ");  // a bare LF keeps the column
}

TEST(RunInPty, KillsAChildThatOutlivesTheDeadline) {
  PtyOptions options;
  options.deadline = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const PtyRun run = RunInPty("/bin/sh", {"-c", "echo started; exec sleep 60"}, options);
  if (!run.started) GTEST_SKIP() << "cannot run in a pseudo-terminal: " << run.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(run.output, "started\n");
}

}  // namespace
}  // namespace nimbel::test
