// The built program with its secret from a command, AUTH with a long token, and the warning
// about a nimbel.cfg that others may read: the secret never on the screen or standard error.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/config_file.h"
#include "support/fetch_run.h"
#include "support/process.h"
#include "support/pty_screen.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Some tests look for this text and others for its absence. If the program's wording changes, the
// absence checks pass without testing anything, and the two warned cases at the end of the file
// are what fails.
constexpr char kWarning[] = "Warning: NIMBEL.CFG holds a password and others may read it";

// The login steps are a parameter so that USER/PASS and AUTH run through the same session around
// them.
Scenario OneMessage(const Scenario& login) {
  return Join({Greeting(), login, Stat(1, 9), Retr(1, {"hello"}), Quit()});
}

// A configuration without a password whose command prints `secret` (built so that the
// command's own text does not hold it) and a line on standard error.
FetchConfig FromCommand(std::uint16_t port, const std::string& more = "") {
  return {.port = port,
          .logon = "u",
          .password = "",
          .more = "passwordcommand printf 'tok%s\\n' en42; echo helper-says-hi >&2\n" + more};
}

// The command's standard output becomes the password without its line end, while its standard
// error reaches the user. The token may appear in what the server received, but in neither output
// stream.
TEST(Secrets, APasswordCommandSuppliesThePassword) {
  ScriptedServer server(OneMessage(Login("u", "token42")));
  const FetchRun run = RunFetch(FromCommand(server.port()));
  EXPECT_EQ(server.Finish(10s).commands,
            (std::vector<std::string>{"USER u", "PASS token42", "STAT", "RETR 1", "QUIT"}));
  EXPECT_EQ(run.mailbox, "hello\r\n.\r\n");
  EXPECT_NE(run.process.err.find("helper-says-hi"), std::string::npos);  // passed through
  for (const std::string& where : {run.process.out, run.process.err}) {
    EXPECT_EQ(where.find("token42"), std::string::npos) << where;
  }
  EXPECT_EQ(run.process.out.find(kWarning), std::string::npos);  // no password in the file
}

// Its failure is in the log too (the start, the failure, the end), never its output.
TEST(Secrets, AFailedCommandStopsBeforeTheServerIsReached) {
  const std::pair<std::string, std::string> cases[] = {
      {"printf 'tok%s\\n' en42; exit 7", "it ended with exit status 7."},
      {"printf '\\ntok%s\\n' en42", "its first line was empty."},
      {"printf 'tok%s\\rDELE 1\\n' en42", "its first line holds a control character."},
  };
  for (const auto& [command, reason] : cases) {
    TempDir logs;
    ScriptedServer server(Silent(kUntilClosed), {.accept = 1s, .read = 1s});
    const FetchRun run = RunFetch(
        {.port = server.port(),
         .password = "",
         .more = "passwordcommand " + command + "\nlogfile " + (logs / "log").string() + "\n"});
    EXPECT_FALSE(server.Finish(5s).accepted) << command;
    EXPECT_EQ(run.process.exit_code, 0);
    EXPECT_NE(run.process.out.find("Oops!  The passwordcommand gave no password: " + reason),
              std::string::npos)
        << run.process.out;
    EXPECT_NE(run.process.out.find("The command: " + command), std::string::npos);
    EXPECT_EQ(run.process.out.find("token42"), std::string::npos);
    EXPECT_EQ(run.process.err.find("token42"), std::string::npos);
    const std::string log = ReadFile(logs / "log");
    EXPECT_NE(log.find(" start nimbel 1.0 server 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find(" failure passwordcommand: " + reason.substr(0, reason.size() - 1) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" end 0 messages 0 bytes "), std::string::npos) << log;
    EXPECT_EQ(log.find("token42"), std::string::npos) << log;
  }
}

// The pid the command wrote to `file`, once it is there (bounded wait); 0 when it never is.
pid_t PidIn(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = ReadFile(file);
    if (text.ends_with('\n')) return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The command leads a process group of its own (for its time limit), which the terminal's
// Ctrl-C does not reach: Nimbel passes the signal on before it ends by it.
TEST(Secrets, AnEndingSignalReachesThePasswordCommand) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    FetchConfig config{.port = 1, .password = ""};
    config.more = "passwordcommand echo $$ > " + pid_file.string() + "; exec sleep 30\n";
    ASSERT_TRUE(WriteConfig(dir.path(), config));
    ChildProcess nimbel = StartProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
    const pid_t command = PidIn(pid_file);
    ASSERT_NE(command, 0);
    ASSERT_EQ(::kill(nimbel.pid(), signal_number), 0);
    const ProcessResult result = WaitProcess(nimbel);
    EXPECT_EQ(result.signal, signal_number);
    const bool ended = test::EndsWithin(command, 5s);
    EXPECT_TRUE(ended);
    if (!ended) ::kill(command, SIGKILL);
  }
}

// No core dump may hold the secret: the limit is 0 before the command runs (it inherits it).
TEST(Secrets, NoCoreFileFromTheStartOn) {
  TempDir dir;
  FetchConfig config{.port = 1, .password = ""};
  config.more = "passwordcommand ulimit -c > " + (dir / "core").string() + "; exit 1\n";
  static_cast<void>(RunFetch(config));
  EXPECT_EQ(ReadFile(dir / "core"), "0\n");
}

TEST(Secrets, AnEightKilobyteTokenLogsInWithXoauth2OnATerminal) {
  const std::string token(8192, 'k');
  ScriptedServer server(
      OneMessage(Join({Reply("CAPA", "-ERR unknown command"), Reply("AUTH XOAUTH2", "+ "), Expect(),
                       Send({"+OK\r\n"})})));
  TempDir dir;
  FetchConfig config{.port = server.port(),
                     .logon = "u",
                     .password = "",
                     .more = "auth xoauth2\npasswordcommand head -c 8192 /dev/zero | tr '\\0' k\n"};
  ASSERT_TRUE(WriteConfig(dir.path(), config));
  const PtyRun run = RunInPty(NIMBEL_BINARY, {}, {.working_directory = dir.path().string()});
  if (!run.started) GTEST_SKIP() << "no pseudo-terminal: " << run.error;
  const Transcript t = server.Finish(10s);
  ASSERT_GE(t.commands.size(), 3U);
  EXPECT_EQ(t.commands[1], "AUTH XOAUTH2");
  // The base64 of "user=u^Aauth=Bearer ", the token and "^A^A": 8213 bytes.
  EXPECT_EQ(t.commands[2].size(), 10952U);
  EXPECT_EQ(ReadFile(dir / "mail.txt"), "hello\r\n.\r\n");
  EXPECT_EQ(run.output.find("kkkkkkkk"), std::string::npos);
  EXPECT_EQ(run.screen.RowText(11).substr(49, 9), "Accepted!");
}

TEST(Secrets, WarnsOnceOfAReadableFileThatHoldsAPassword) {
  // In octal: `shared` is 0640, `world` 0644 and `owner` 0600.
  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  const auto world = shared | fs::perms::others_read;
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  struct Case {
    fs::perms mode;
    bool from_command;
    bool warned;
  };
  // The warning needs both conditions: a password in the file and read permission for the group or
  // others. The last case is readable by everyone but names a command instead, so it must stay
  // silent.
  for (const Case& c : {Case{world, false, true}, Case{shared, false, true},
                        Case{owner, false, false}, Case{world, true, false}}) {
    ScriptedServer server(Join({Greeting(), Login("u", c.from_command ? "token42" : "p"),
                                Reply("STAT", "+OK 0 0"), Quit()}));
    FetchConfig config = c.from_command
                             ? FromCommand(server.port())
                             : FetchConfig{.port = server.port(), .logon = "u", .password = "p"};
    config.mode = c.mode;
    const FetchRun run = RunFetch(config);
    server.Finish(10s);
    const std::size_t at = run.process.out.find(kWarning);
    EXPECT_EQ(at != std::string::npos, c.warned) << run.process.out;
    if (at != std::string::npos) {
      EXPECT_EQ(run.process.out.find(kWarning, at + 1), std::string::npos);  // once
      EXPECT_NE(run.process.out.find("NO new mail!"), std::string::npos);    // it went on
    }
  }
}

}  // namespace
}  // namespace nimbel::test
