// The test support other suites rely on: scratch directories and child processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using std::chrono::milliseconds;

// The options are passed on unchanged, so a test names just the field it needs and leaves the
// others at their defaults.
ProcessResult Shell(const std::string& script, ProcessOptions options = {}) {
  return RunProcess("/bin/sh", {"-c", script}, options);
}

TEST(TempDir, IsEmptyAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    EXPECT_TRUE(std::filesystem::is_empty(kept));
    std::filesystem::create_directory(dir / "sub");
    // The length 5 is given because a plain C string would end at the NUL after "a". NUL, CR and
    // LF must come back as written, which rules out text conversion.
    ASSERT_TRUE(WriteFile(dir / "sub" / "f", std::string("a\0b\r\n", 5)));
    EXPECT_EQ(ReadFile(dir / "sub" / "f"), std::string("a\0b\r\n", 5));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(RunProcess, CapturesOutputErrorAndStatusApart) {
  const ProcessResult r = Shell("printf 'out\\r\\n'; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out\r\n");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, RunsInTheGivenDirectoryWithTheChosenStdin) {
  TempDir dir;
  // "pwd -P" prints the path with symbolic links resolved, so the expected path must be resolved
  // too, in case the temporary directory lies behind a link.
  const auto canonical = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(Shell("pwd -P", {.directory = dir.path()}).out, canonical + "\n");
  // $$ is the shell's own process number, and its entry fd/0 exists while standard input is open.
  // This tells a closed descriptor from one opened on /dev/null.
  const char* probe = "if [ -e /proc/$$/fd/0 ]; then echo open; else echo closed; fi";
  EXPECT_EQ(Shell(probe, {.stdin_mode = Stdin::kNull}).out, "open\n");
  EXPECT_EQ(Shell(probe, {.stdin_mode = Stdin::kClosed}).out, "closed\n");
}

TEST(RunProcess, KillsAChildThatOutlivesTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // With exec the sleep takes the shell's place, so the process that is killed is the one that
  // holds the output open.
  const ProcessResult r = Shell("echo started; exec sleep 30", {.deadline = milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // A child ended by a signal has no exit status, which -1 stands for. What it wrote before the
  // kill is still delivered.
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunProcess, ReportsASignalAndAProgramThatCannotRun) {
  EXPECT_EQ(Shell("kill -TERM $$").signal, SIGTERM);
  // The program cannot be started, yet the caller gets an ordinary result: status 127, as a shell
  // gives for a command not found, and the path in the error text.
  const ProcessResult r = RunProcess("/nonexistent/program", {});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos);
}

TEST(StartProcess, ReadsTheFirstOutputLineWhileTheChildRuns) {
  // The pause keeps the child alive after its first line, so that line must be handed over before
  // the child ends. WaitProcess then returns what was not yet taken, "rest" without "first".
  ChildProcess talker = StartProcess("/bin/sh", {"-c", "echo first; sleep 0.2; echo rest"});
  EXPECT_EQ(ReadOutputLine(talker, milliseconds(5000)), "first\n");
  EXPECT_EQ(WaitProcess(talker).out, "rest\n");
  // Half a line is no line; the wait ends at its limit, not with the child.
  ChildProcess half = StartProcess("/bin/sh", {"-c", "printf half; exec sleep 30"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadOutputLine(half, milliseconds(300)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace nimbel::test
