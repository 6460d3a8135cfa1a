// The built program telling the scheduler what happened: the exit code of each outcome, the
// semaphore file, and the log file's lines.
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/config_file.h"
#include "support/fetch_run.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// No server at all: the host does not resolve, or nothing listens on the port.
enum class NoServer { kNone, kUnresolvable, kRefused };

// One row of the table that RunCase plays. The last two fields have defaults, so an ordinary row
// can stop after `logged`.
struct OutcomeCase {
  const char* name;
  // Not played when `no_server` is set; such rows leave it empty.
  Scenario script;
  int code;  // with exitcodes yes
  // Whether the semaphore file must exist afterwards. It does not follow from the code: a run can
  // deliver its mail and still fail later.
  bool delivered;
  const char* logged;  // the log's failure line starts so; "" none
  NoServer no_server = NoServer::kNone;
  // Extra configuration lines. Each needs its own line end, because RunCase appends further
  // options directly behind them.
  std::string more = "";
};

// `end` takes over at the first command after the retrieval: QUIT normally, DELE 1 when the row
// switches deletion on.
Scenario OneMessageThen(Scenario end) {
  return Join({Greeting(), Login("u", "p"), Stat(1, 10), Retr(1, {"a"}), end});
}

std::vector<OutcomeCase> Outcomes() {
  // The code tells the stage that failed: 11 resolving, 12 connecting, 13 TLS, 14 login, 15
  // retrieval, 16 logoff, with 10 for no mail. In the handshake row the server sends its plain
  // greeting where the program expects TLS. The rows that refuse DELE or QUIT come after a
  // complete message, so they expect a failure code and a semaphore together.
  return {
      {"delivered", OneMessageThen(Quit()), 0, true, ""},
      {"no new mail", Join({Greeting(), Login("u", "p"), Stat(0, 0), Quit()}), 10, false, ""},
      {"unresolvable", {}, 11, false, "failure resolve: ", NoServer::kUnresolvable},
      {"refused connection", {}, 12, false, "failure connect: ", NoServer::kRefused},
      // No greeting is no POP3 session at all: the screen goes on to USER, as it always has.
      {"closed before the greeting", test::Close(), 12, false,
       "failure connect: the server closed before its greeting"},
      {"STLS refused", Join({Greeting(), Reply("STLS", "-ERR no TLS")}), 13, false,
       "failure tls: -ERR no TLS", NoServer::kNone, "tls starttls\n"},
      {"TLS handshake fails", Greeting(), 13, false,
       "failure tls: The secure handshake with the server failed.", NoServer::kNone, "tls yes\n"},
      {"user refused", Join({Greeting(), Reply("USER u", "-ERR who")}), 14, false,
       "failure login: -ERR who"},
      {"password refused", Join({Greeting(), Reply("USER u", "+OK"), Reply("PASS p", "-ERR no")}),
       14, false, "failure login: -ERR no"},
      {"STAT refused", Join({Greeting(), Login("u", "p"), Reply("STAT", "-ERR busy"), Quit()}), 15,
       false, "failure retrieval: -ERR busy"},
      {"RETR refused", Join({Greeting(), Login("u", "p"), Stat(2, 20), Reply("RETR 1", "-ERR")}),
       15, false, "failure retrieval: -ERR"},
      {"DELE refused after a delivery", OneMessageThen(Reply("DELE 1", "-ERR locked")), 15, true,
       "failure retrieval: -ERR locked", NoServer::kNone, "deleteafter yes\n"},
      {"QUIT refused", OneMessageThen(Reply("QUIT", "-ERR later")), 16, true,
       "failure logoff: -ERR later"},
  };
}

// A loopback port that nothing listens on.
std::uint16_t ClosedPort() {
  // Port 0 lets the system choose a free port. The number is read while the listener is still
  // open, and the listener ends with the function.
  const test::Fd listener = ListenLoopback(0);
  return LocalPort(listener.get());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Only the LF is stripped. A CR before it would stay on the line and make the checks on line
  // ends fail.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Everything the checks need, gathered before RunCase gives up its scratch directory.
struct OutcomeRun {
  ProcessResult process;
  bool semaphore = false;
  std::vector<std::string> log;
};

// Runs the case with `exitcodes`, a semaphore and a log file in a scratch directory.
OutcomeRun RunCase(const OutcomeCase& c, bool exitcodes) {
  // Optional, because the rows without a server must not have anything listening for them.
  std::optional<ScriptedServer> server;
  if (c.no_server == NoServer::kNone) server.emplace(c.script);
  TempDir dir;
  std::string more = c.more + "semaphore flag\nlogfile nimbel.log\n";
  if (exitcodes) more += "exitcodes yes\n";
  // Names under ".invalid" are reserved and never resolve in the public DNS.
  if (c.no_server == NoServer::kUnresolvable) more += "popserver nimbel-test.invalid\n";
  const std::uint16_t port = server ? server->port() : ClosedPort();
  EXPECT_TRUE(WriteConfig(dir.path(), {.port = port, .logon = "u", .password = "p", .more = more}));
  // Resolving happens in a network namespace of its own, so no query leaves the machine.
  const ProcessResult process =
      c.no_server == NoServer::kUnresolvable
          ? RunProcess("/usr/bin/unshare", {"-n", NIMBEL_BINARY}, {.directory = dir.path()})
          : RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
  // Waits for the script to end but drops the transcript: these cases are judged by exit code,
  // semaphore and log alone.
  if (server) static_cast<void>(server->Finish(10s));
  // The directory was created for this run, so a flag found in it can only come from this run.
  return {process, fs::exists(dir / "flag"), Lines(ReadFile(dir / "nimbel.log"))};
}

// Each row is played twice, each time with its own server and directory. The option may change the
// exit code and nothing that the user sees.
TEST(ExitCodes, EachOutcomeHasItsCodeWithExitcodesAndZeroWithout) {
  for (const auto& c : Outcomes()) {
    SCOPED_TRACE(c.name);
    const OutcomeRun yes = RunCase(c, true);
    if (c.no_server == NoServer::kUnresolvable && yes.process.exit_code == 1 &&
        yes.process.err.find("unshare") != std::string::npos) {
      continue;  // no network namespace here: the resolver case cannot run safely
    }
    EXPECT_EQ(yes.process.exit_code, c.code) << yes.process.err << yes.process.out;
    EXPECT_EQ(yes.semaphore, c.delivered);
    // Has to be an ASSERT: back() on an empty vector is undefined.
    ASSERT_FALSE(yes.log.empty());
    // The code written to the log must be the one that the process really returned.
    EXPECT_TRUE(yes.log.back().ends_with(" exit " + std::to_string(c.code))) << yes.log.back();
    const std::string failure = c.logged;
    bool found = failure.empty();
    // The space is the one that ends the time stamp, so the text must start a field. Only the
    // beginning of the failure is compared, not the whole line.
    for (const auto& line : yes.log) found = found || line.find(" " + failure) != std::string::npos;
    EXPECT_TRUE(found) << failure;
    const OutcomeRun no = RunCase(c, false);
    EXPECT_EQ(no.process.exit_code, 0) << no.process.err;
    EXPECT_EQ(no.process.out, yes.process.out) << "exitcodes must not change the screen";
  }
}

// The file exists beforehand with an old time and some content. The run must renew the time and
// leave the content alone.
TEST(Semaphore, IsTouchedAfterARunWithMail) {
  ScriptedServer server(OneMessageThen(Quit()));
  TempDir files;
  const fs::path flag = files / "flag";
  ASSERT_TRUE(WriteFile(flag, "kept"));
  // Access and modification time, both a thousand million seconds after 1970, far outside the
  // minute that the check below allows.
  const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(flag.c_str(), old), 0);
  const FetchRun run = RunFetch(
      {.port = server.port(), .logon = "u", .password = "p", .more = "semaphore " + flag.string()});
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  struct stat info {};
  ASSERT_EQ(::stat(flag.c_str(), &info), 0);
  EXPECT_GT(info.st_mtime, std::time(nullptr) - 60);
  EXPECT_EQ(ReadFile(flag), "kept");
}

// Two runs write to the same log, a good one and one whose login is refused, so it also shows that
// a later run appends.
TEST(LogFile, LinesOfRunsFollowTheDocumentedFormAndNeverHoldThePassword) {
  // Date, time and offset from UTC, then the space that parts the stamp from the text.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )";
  // The first seven patterns belong to the first run, the last four to the second. The second ends
  // in "exit 0" despite its refused login because exitcodes is not set. Its failure line must show
  // four asterisks where the server repeated the password.
  const std::vector<std::string> whole_run = {
      "start nimbel 1\\.0 server 127\\.0\\.0\\.1 port \\d+ tls plain delivery replace",
      "connected 127\\.0\\.0\\.1 port \\d+",
      "logged in",
      "count 2",
      "message 1 \\d+ bytes",
      "message 2 \\d+ bytes",
      "end 2 messages \\d+ bytes \\d+ seconds exit 0",
      "start nimbel .*",
      "connected .*",
      "failure login: -ERR \\*\\*\\*\\* is not the password for u",
      "end 0 messages 0 bytes \\d+ seconds exit 0",
  };
  TempDir files;
  // The log is named by a path in the test's own directory, so both runs reach the same file.
  const std::string more = "logfile " + (files / "nimbel.log").string() + "\n";
  {
    ScriptedServer server(Join({Greeting(), Login("u", "hunter2"), Stat(2, 20), Retr(1, {"a"}),
                                Retr(2, {"b", ".."}), Quit()}));
    const FetchRun run =
        RunFetch({.port = server.port(), .logon = "u", .password = "hunter2", .more = more});
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  }
  {
    // The server repeats the password in its refusal, the one way here for it to reach the log
    // from outside.
    ScriptedServer server(Join({Greeting(), Reply("USER u", "+OK"),
                                Reply("PASS hunter2", "-ERR hunter2 is not the password for u")}));
    const FetchRun run =
        RunFetch({.port = server.port(), .logon = "u", .password = "hunter2", .more = more});
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  }
  const std::string log = ReadFile(files / "nimbel.log");
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  const std::vector<std::string> lines = Lines(log);
  // An ASSERT, since the loop below uses one index for both vectors.
  ASSERT_EQ(lines.size(), whole_run.size()) << log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // regex_match has to cover the whole line, so unexpected text at the end fails as well.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + whole_run[i]))) << lines[i];
  }
}

TEST(LogFile, OneThatCannotBeWrittenDoesNotStopTheFetch) {
  ScriptedServer server(OneMessageThen(Quit()));
  // The directory in this path does not exist, so the log cannot be created.
  const FetchRun run = RunFetch({.port = server.port(),
                                 .logon = "u",
                                 .password = "p",
                                 .more = "logfile no-such-dir/nimbel.log\n"});
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_EQ(run.mailbox, "a\r\n.\r\n");
  // The expected text stops at "No such file", before the rest of the system's message.
  EXPECT_NE(run.process.out.find("Log file not written: no-such-dir/nimbel.log: No such file"),
            std::string::npos)
      << run.process.out;
}

}  // namespace
}  // namespace nimbel::test
