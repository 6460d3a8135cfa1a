// The password command: its first line taken, its failures told apart, its time limit kept.
#include "app/password_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "console/screen_model.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel::app {
namespace {

using namespace std::chrono_literals;

TEST(PasswordCommand, TakesTheFirstLineOrSaysWhyNot) {
  struct Case {
    std::string command;
    CommandOutcome outcome;
    int status;
    std::string secret;
  };
  const Case cases[] = {
      {"echo tok", CommandOutcome::kOk, 0, "tok"},
      {"printf 'a b\\r\\nsecond\\n'", CommandOutcome::kOk, 0, "a b"},
      {"printf last-line-without-end", CommandOutcome::kOk, 0, "last-line-without-end"},
      // Much more after the first line: read to the end, so the command never blocks on us.
      {"echo tok; head -c 1000000 /dev/zero", CommandOutcome::kOk, 0, "tok"},
      {"head -c 8192 /dev/zero | tr '\\0' k; echo", CommandOutcome::kOk, 0, std::string(8192, 'k')},
      {"echo tok; exit 3", CommandOutcome::kExitStatus, 3, ""},
      {"kill -9 $$", CommandOutcome::kSignal, 9, ""},
      {"true", CommandOutcome::kEmpty, 0, ""},
      {"echo; echo second", CommandOutcome::kEmpty, 0, ""},
      {"cat", CommandOutcome::kEmpty, 0, ""},  // standard input is /dev/null, not ours
      {"head -c 70000 /dev/zero | tr '\\0' k", CommandOutcome::kTooLong, 0, ""},
      {"/nonexistent/helper", CommandOutcome::kExitStatus, 127, ""},
      // Anything below 32 would reach the server inside the PASS line.
      {"printf 'abc\\rDELE 1\\n'", CommandOutcome::kControl, 0, ""},
      {"printf 'a\\000b\\n'", CommandOutcome::kControl, 0, ""},
      {"printf 'a\\tb\\n'", CommandOutcome::kControl, 0, ""},
  };
  for (const auto& c : cases) {
    const CommandResult r = RunPasswordCommand(c.command, 10s);
    EXPECT_EQ(r.outcome, c.outcome) << c.command;
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.secret, c.secret) << c.command;
  }
}

TEST(PasswordCommand, KillsAndReapsACommandPastItsLimit) {
  // The shell forks for "sleep 30"; what it started must end with it. A command whose output
  // stays open past the limit (here held by a child it left behind) has not finished either.
  for (const std::string command :
       {"sleep 30", "echo tok; exec sleep 30", "echo tok; sleep 30 & exit 0"}) {
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = RunPasswordCommand(command, 300ms);
    EXPECT_EQ(r.outcome, CommandOutcome::kTimedOut) << command;
    EXPECT_TRUE(r.secret.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << command;
  }
}

TEST(PasswordCommand, WhatTheCommandStartedEndsWithItAtTheLimit) {
  test::TempDir dir;
  const std::string file = (dir / "pid").string();
  const CommandResult r = RunPasswordCommand("sleep 30 & echo $! > " + file + "; wait", 300ms);
  EXPECT_EQ(r.outcome, CommandOutcome::kTimedOut);
  const std::string pid = test::ReadFile(file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(test::EndsWithin(static_cast<pid_t>(std::stol(pid)), 5s));
}

TEST(PasswordCommand, TheFailureNamesTheCommandNeverItsOutput) {
  console::ScreenModel screen;
  Settings settings;
  settings.passwordcommand = "printf 'sec%s\\n' ret99; exit 5";
  EXPECT_FALSE(TakePasswordFromCommand(screen, settings, 10s));
  EXPECT_EQ(screen.RowText(1).substr(0, 70),
            "Oops!  The passwordcommand gave no password: it ended with exit status");
  EXPECT_EQ(screen.RowText(2).substr(0, 43), "The command: printf 'sec%s\\n' ret99; exit 5");
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(screen.RowText(row).find("secret99"), std::string::npos) << row;
  }
  settings.passwordcommand = "echo fresh-token";
  EXPECT_EQ(TakePasswordFromCommand(screen, settings, 10s), "fresh-token");
}

}  // namespace
}  // namespace nimbel::app
