// The built program's hard ways out: a second run at once, signals, closed standard
// descriptors, a cut configuration value.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/config_file.h"
#include "support/process.h"
#include "support/pty_screen.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

FetchConfig Config(std::uint16_t port, const std::string& thefile = "mail.txt") {
  return {.port = port, .logon = "u", .password = "p", .thefile = thefile, .deleteafter = true};
}

TEST(RunLock, ASecondRunEndsAtOnceWith17AndTheFirstFetchesEverything) {
  const std::vector<std::string> messages = {"Subject: one\n\nfirst\n", "Subject: two\n\n.dot\n"};
  // The greeting comes late, so that the first run still holds the lock when the second starts.
  ScriptedServer server(
      Join({Silent(500ms), ServeMailbox({.user = "u", .password = "p", .messages = messages})}));
  TempDir dir;
  ASSERT_TRUE(WriteConfig(dir.path(), Config(server.port())));
  ChildProcess first = StartProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult second = RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms) << "the second run waited";
  const ProcessResult done = WaitProcess(first);
  const Transcript transcript = server.Finish(10s);
  EXPECT_EQ(second.exit_code, 17);
  EXPECT_EQ(second.out,
            "Oops!  Another run of Nimbel is fetching into mail.txt (mail.txt.lock is locked); "
            "this run stops.\r\n");
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(ReadFile(dir / "mail.txt"), ServedMessage(messages[0]) + ServedMessage(messages[1]));
  EXPECT_TRUE(transcript.mailbox.empty()) << "deleted only what the file holds: all of it";
  // The lock went with the first run: a third one gets past it.
  EXPECT_NE(RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path()}).exit_code, 17);
}

// Mid-message, each signal: the terminal's attributes are reset, the program ends by that
// signal, and no QUIT reaches the server (which then deletes nothing).
TEST(Signals, ResetTheTerminalAndEndTheProgramByTheSignal) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    ScriptedServer server(Join({Greeting(), Login("u", "p"), Stat(1, 9), Reply("RETR 1", "+OK"),
                                Send({"line one\r\n"}), Silent(10s)}));
    TempDir dir;
    ASSERT_TRUE(WriteConfig(dir.path(), Config(server.port())));
    const PtyRun run = RunInPty(NIMBEL_BINARY, {},
                                {.working_directory = dir.path().string(),
                                 .signal_after = "etting Message",
                                 .signal = sig});
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal: " << run.error;
    const Transcript transcript = server.Finish(10s);
    EXPECT_EQ(run.signal, sig);
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.screen.pen.IsDefault()) << "attributes not reset";
    EXPECT_TRUE(run.output.ends_with("\x1b[0m"));
    EXPECT_EQ(transcript.commands,
              (std::vector<std::string>{"USER u", "PASS p", "STAT", "RETR 1"}));
  }
}

// Without descriptor 2 the socket would get its number, and the report of a console that went
// away mid-session (the reader of the pipe leaves once connected) would go to the server as a
// command. The mailbox is in a missing directory, so no lock file takes the number first.
TEST(StandardDescriptors, AClosedStandardErrorNeverBecomesTheSocket) {
  ScriptedServer server(Join({Greeting(), Expect("USER u"), Send({500ms, "+OK\r\n"}), Silent(2s)}));
  TempDir dir;
  ASSERT_TRUE(WriteConfig(dir.path(), Config(server.port(), "missing/mail.txt")));
  const ProcessResult run =
      RunProcess("/bin/sh", {"-c", "\"$0\" 2>&- | grep -q -m 1 Connected", NIMBEL_BINARY},
                 {.directory = dir.path()});
  const Transcript transcript = server.Finish(10s);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(transcript.commands.empty());
  for (const std::string& command : transcript.commands) {
    EXPECT_TRUE(command == "USER u" || command == "PASS p") << command;
  }
  EXPECT_EQ(transcript.unterminated, "");
}

// A password line over 255 characters: the value is cut, and the screen says so below the
// refusal it causes.
TEST(CutValues, AreNamedOnTheScreen) {
  const std::string cut(246, 'p');
  ScriptedServer server(Join({Greeting(), Reply("USER u", "+OK"), Reply("PASS " + cut, "-ERR")}));
  TempDir dir;
  FetchConfig config = Config(server.port());
  config.password = std::string(300, 'p');
  ASSERT_TRUE(WriteConfig(dir.path(), config));
  const ProcessResult run = RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
  EXPECT_FALSE(server.Finish(10s).failed);
  EXPECT_EQ(run.exit_code, 0);
  const auto refused = run.out.find("BAD Password.");
  const auto warning =
      run.out.find("Oops!  \"password\" was cut at 255 characters, please check NIMBEL.CFG!\a\a");
  ASSERT_NE(refused, std::string::npos) << run.out;
  ASSERT_NE(warning, std::string::npos) << run.out;
  EXPECT_LT(refused, warning);
}

}  // namespace
}  // namespace nimbel::test
