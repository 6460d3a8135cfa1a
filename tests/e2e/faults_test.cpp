// The built program under faults of the disk, of itself and of the server: no mail is lost.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/fetch_run.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

constexpr char kOldMailbox[] = "old\r\n.\r\n";

// A message of about `size` bytes in lines of 76 characters, some of them starting with ".".
std::string BigMessage(std::size_t size, char fill) {
  std::string m = "From: big@example.net\nSubject: big\n\n";
  for (std::size_t line = 0; m.size() < size; ++line) {
    m += (line % 7 == 0 ? "." : "") + std::string(75, fill) + "\n";
  }
  return m;
}

// Starts `server` holding `count` messages from BigMessage and adds the bytes they are served as
// to `served`; "" when it serves, else why not, for GTEST_SKIP.
std::string StartWith(Dovecot& server, int count, std::size_t size, std::string& served) {
  const std::string why = server.Start();
  if (!why.empty()) return "no private Dovecot here: " + why;
  for (int i = 0; i < count; ++i) {
    const std::string m = BigMessage(size, static_cast<char>('a' + i % 26));
    if (!server.AddMessage(m)) return "cannot add a message";
    served += ServedMessage(m);
  }
  return "";
}

// Runs `script` (argv[1] onwards: the program) in a private mount namespace as `sh -c`.
ProcessResult RunInMountNamespace(const std::string& script, const std::filesystem::path& dir,
                                  std::vector<std::string> args = {}) {
  std::vector<std::string> all = {"-m", "--propagation", "private", "sh", "-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/unshare", all, {.directory = dir, .deadline = 60s});
}

// Why mounts in a private namespace are not available here; "" when they are.
std::string MountNamespaceUnavailable() {
  TempDir dir;
  std::filesystem::create_directory(dir / "m");
  const ProcessResult r = RunInMountNamespace("mount -t tmpfs -o size=64k tmpfs m", dir.path());
  return r.exit_code == 0 ? "" : "unshare -m / mount not permitted: " + r.err;
}

// The code the "Runtime error N at ..." report names; -1 when there is none.
int ReportedCode(const std::string& err) {
  int code = -1;
  if (std::sscanf(err.c_str(), "Runtime error %d at ", &code) != 1) return -1;
  return code;
}

// Dovecot's log from its first mail session's end onwards, waiting up to `limit` for that end.
std::string SessionEnd(const Dovecot& server, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const std::string log = server.Log();
    const std::size_t session = log.find("pop3(");
    const std::size_t end = log.find("Disconnected", session == std::string::npos ? 0 : session);
    if (session != std::string::npos && end != std::string::npos) return log.substr(end);
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

TEST(DiskFaults, FullFileSystemStopsWithoutQuitAndDeletesNothing) {
  const std::string no_mount = MountNamespaceUnavailable();
  if (!no_mount.empty()) GTEST_SKIP() << no_mount;
  Dovecot server;
  std::string served;
  if (const std::string why = StartWith(server, 3, 100 * 1024, served); !why.empty())
    GTEST_SKIP() << why;
  TempDir dir;
  std::filesystem::create_directory(dir / "small");
  ASSERT_TRUE(WriteConfig(
      dir.path(), {.port = server.port(), .thefile = "small/mail.txt", .deleteafter = true}));
  const ProcessResult run =
      RunInMountNamespace("mount -t tmpfs -o size=64k tmpfs small || exit 77; exec \"$1\"",
                          dir.path(), {NIMBEL_BINARY});
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_EQ(ReportedCode(run.err), 101) << run.err;
  EXPECT_EQ(server.CountMessages(), 3u) << server.Log();
  // A QUIT is logged as "Logged out"; a dropped connection as "Connection closed".
  const std::string end = SessionEnd(server, 10s);
  EXPECT_NE(end.find("Disconnected"), std::string::npos) << server.Log();
  EXPECT_EQ(end.find("Logged out"), std::string::npos) << server.Log();
}

TEST(DiskFaults, UnusableMailboxPathIsARuntimeErrorAndDeletesNothing) {
  Dovecot server;
  std::string served;
  if (const std::string why = StartWith(server, 2, 1000, served); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* thefile;
    int code;  // 0: any non-zero code, as long as the report names the same
  };
  // /proc/version cannot be written even by root.
  const std::vector<Case> cases = {{"missing/mail.txt", 3}, {"/proc/version", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thefile);
    const ProcessResult run =
        RunFetch({.port = server.port(), .thefile = c.thefile, .deleteafter = true}).process;
    EXPECT_EQ(ReportedCode(run.err), run.exit_code) << run.err;
    EXPECT_NE(run.exit_code, 0) << run.out;
    if (c.code != 0) {
      EXPECT_EQ(run.exit_code, c.code) << run.err;
    }
    EXPECT_EQ(server.CountMessages(), 2u) << server.Log();
  }
}

TEST(DiskFaults, ReadOnlyFileSystemIsARuntimeErrorAndDeletesNothing) {
  const std::string no_mount = MountNamespaceUnavailable();
  if (!no_mount.empty()) GTEST_SKIP() << no_mount;
  Dovecot server;
  std::string served;
  if (const std::string why = StartWith(server, 2, 1000, served); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::filesystem::create_directory(dir / "ro");
  ASSERT_TRUE(WriteFile(dir / "ro" / "mail.txt", kOldMailbox));
  ASSERT_TRUE(WriteConfig(dir.path(),
                          {.port = server.port(), .thefile = "ro/mail.txt", .deleteafter = true}));
  const ProcessResult run = RunInMountNamespace("mount --bind -o ro ro ro || exit 77; exec \"$1\"",
                                                dir.path(), {NIMBEL_BINARY});
  EXPECT_NE(run.exit_code, 77) << run.err;
  EXPECT_NE(run.exit_code, 0) << run.out;
  EXPECT_EQ(ReportedCode(run.err), run.exit_code) << run.err;
  EXPECT_EQ(ReadFile(dir / "ro" / "mail.txt"), kOldMailbox);
  EXPECT_EQ(server.CountMessages(), 2u) << server.Log();
}

// Polls until `file` holds more than `size` bytes or `limit` passes; whether it did.
bool WaitForSize(const std::filesystem::path& file, std::uintmax_t size,
                 std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code error;
    if (std::filesystem::file_size(file, error) > size && !error) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// What a fetch with deletion that was interrupted left behind.
struct Interrupted {
  ProcessResult run;
  bool grown = false;  // the mailbox passed the size before the interruption
  std::string mailbox;
};

// Runs the program against `server` with deletion, waits until its mailbox holds more than
// `size` bytes, then calls `interrupt` with the program's pid and waits for the program's end.
Interrupted InterruptFetch(const Dovecot& server, std::uintmax_t size,
                           const std::function<void(pid_t)>& interrupt) {
  TempDir dir;
  Interrupted result;
  EXPECT_TRUE(WriteConfig(dir.path(), {.port = server.port(), .deleteafter = true}));
  ChildProcess child = StartProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
  result.grown = WaitForSize(dir / "mail.txt", size, 30s);
  interrupt(child.pid());
  result.run = WaitProcess(child);
  result.mailbox = ReadFile(dir / "mail.txt");
  return result;
}

TEST(ProcessFaults, KilledProgramDeletesNothing) {
  Dovecot server;
  std::string served;
  if (const std::string why = StartWith(server, 20, 2 << 20, served); !why.empty())
    GTEST_SKIP() << why;
  const Interrupted f = InterruptFetch(server, 5 << 20, [](pid_t pid) { ::kill(pid, SIGKILL); });
  ASSERT_TRUE(f.grown) << "the mailbox did not grow: " << f.run.err;
  EXPECT_EQ(f.run.signal, SIGKILL) << "ended before the kill: " << f.run.out;
  EXPECT_EQ(served.substr(0, f.mailbox.size()), f.mailbox) << "the mailbox is not what was served";
  EXPECT_EQ(server.CountMessages(), 20u) << server.Log();
  const auto again = RetrieveAll(server.port(), "nimbel", "secret");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, served) << "the server no longer serves every message whole";
}

// The children of `parent` whose command name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    const std::size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name) {
      found.push_back(std::stoi(pid_text));
    }
  }
  return found;
}

// Each message is larger than what the socket buffers can hold, so the kill lands inside message 1.
TEST(ServerFaults, DovecotKilledMidMessageKeepsWhatArrivedAndDeletesNothing) {
  Dovecot server;
  std::string served;
  if (const std::string why = StartWith(server, 2, 24 << 20, served); !why.empty())
    GTEST_SKIP() << why;
  std::vector<pid_t> pop3;
  const Interrupted f = InterruptFetch(server, 2 << 20, [&](pid_t) {
    pop3 = ChildrenNamed(server.pid(), "pop3");
    for (const pid_t p : pop3) ::kill(p, SIGKILL);
  });
  ASSERT_TRUE(f.grown) << "the mailbox did not grow: " << f.run.err;
  ASSERT_FALSE(pop3.empty()) << "no pop3 process found under the master";
  EXPECT_EQ(f.run.exit_code, 0) << f.run.err;
  EXPECT_NE(f.run.out.find("Problem deleting message."), std::string::npos) << f.run.out;
  EXPECT_EQ(f.run.out.find("Getting Message  2"), std::string::npos) << f.run.out;
  EXPECT_GT(f.mailbox.size(), std::size_t{2} << 20);
  EXPECT_LT(f.mailbox.size(), served.size() / 2) << "message 1 arrived whole before the kill";
  EXPECT_EQ(served.substr(0, f.mailbox.size()), f.mailbox) << "the mailbox is not what was served";
  EXPECT_EQ(server.CountMessages(), 2u) << server.Log();
}

// A scripted server that stops in the middle of message 1 of `count`, by `end` (a FIN or an RST).
Scenario EndsMidMessage(const Scenario& end, int count) {
  return Join({Greeting(), Login("u", "p"), Stat(count, 100), Expect("RETR 1"),
               Send({"+OK\r\n", "line one\r\n", "..dotted\r\n", "line tw", 100ms}), end});
}

TEST(ServerFaults, ConnectionEndingMidMessageKeepsWhatArrived) {
  struct Case {
    const char* name;
    Scenario end;
    int count;
    bool deleteafter;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"closed, keeping", Close(), 2, false, "Message doesn't exist."},
      {"closed, deleting", Close(), 2, true, "Problem deleting message."},
      {"closed, last message", Close(), 1, false, "Unable to logoff server."},
      {"reset, keeping", Reset(), 2, false, "Message doesn't exist."},
      {"reset, deleting", Reset(), 2, true, "Problem deleting message."},
      {"reset, last message", Reset(), 1, false, "Unable to logoff server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(EndsMidMessage(c.end, c.count));
    const FetchRun run = RunFetch(
        {.port = server.port(), .logon = "u", .password = "p", .deleteafter = c.deleteafter},
        kOldMailbox);
    const Transcript t = server.Finish(10s);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_NE(run.process.out.find(c.text), std::string::npos) << run.process.out;
    EXPECT_EQ(run.mailbox, "line one\r\n..dotted\r\nline tw");
    // What the program sends after the fault may or may not reach the server first; before it,
    // nothing but these, and never the QUIT that would commit a deletion.
    const std::vector<std::string> before = {"USER u", "PASS p", "STAT", "RETR 1"};
    ASSERT_GE(t.commands.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), t.commands.begin()));
    if (c.deleteafter) {
      EXPECT_EQ(std::find(t.commands.begin(), t.commands.end(), "QUIT"), t.commands.end());
    }
  }
}

// With onlynew: a server that lists `a` and `b` and serves both, then `end`.
Scenario TwoNew(const Scenario& end) {
  return Join({Greeting(), Login("u", "p"), Stat(2, 200), Reply("UIDL", "+OK"),
               Send({"1 a\r\n2 b\r\n.\r\n"}), Retr(1, {"one"}), Dele(1), Retr(2, {"two"}), end});
}

// Killed once every message is in, before the log-off (the server stalls on the last DELE):
// no state was written, so the next run fetches the same messages again.
TEST(ProcessFaults, KilledBeforeTheStateIsWrittenFetchesTheSameAgain) {
  TempDir dir;
  ScriptedServer stalling(TwoNew(Join({Expect("DELE 2"), Silent(kUntilClosed)})));
  const std::string more = "onlynew yes\n";
  ASSERT_TRUE(WriteConfig(
      dir.path(),
      {.port = stalling.port(), .logon = "u", .password = "p", .deleteafter = true, .more = more}));
  ChildProcess child = StartProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
  const auto stalled = [&] {
    const auto commands = stalling.Snapshot().commands;
    return !commands.empty() && commands.back() == "DELE 2";
  };
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       !stalled() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(stalled()) << "the program never reached the last DELE";
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(WaitProcess(child).signal, SIGKILL);
  EXPECT_EQ(ReadFile(dir / "mail.txt"), "one\r\n.\r\ntwo\r\n.\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "nimbel.uid"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nimbel.uid.new"));

  ScriptedServer again(TwoNew(Join({Dele(2), Quit()})));
  ASSERT_TRUE(WriteConfig(
      dir.path(),
      {.port = again.port(), .logon = "u", .password = "p", .deleteafter = true, .more = more}));
  const ProcessResult run = RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(again.Finish(10s).failed);
  EXPECT_EQ(ReadFile(dir / "mail.txt"), "one\r\n.\r\ntwo\r\n.\r\n");
}

TEST(DiskFaults, FullDiskWhileWritingTheStateIsARuntimeErrorAndKeepsTheOldState) {
  const std::string no_mount = MountNamespaceUnavailable();
  if (!no_mount.empty()) GTEST_SKIP() << no_mount;
  // Nothing after the message: the QUIT must not come.
  ScriptedServer server(Join({Greeting(), Login("u", "p"), Stat(1, 100), Reply("UIDL", "+OK"),
                              Send({"1 a\r\n.\r\n"}), Retr(1, {"one"})}));
  TempDir dir;
  std::filesystem::create_directory(dir / "small");
  ASSERT_TRUE(WriteConfig(dir.path(), {.port = server.port(),
                                       .logon = "u",
                                       .password = "p",
                                       .more = "onlynew yes\nuidfile small/nimbel.uid\n"}));
  const std::string old = "nimbel-uid 1 127.0.0.1 " + std::to_string(server.port()) + " u\nz\n";
  const ProcessResult run = RunInMountNamespace(
      "mount -t tmpfs -o size=64k tmpfs small || exit 77; printf '%s' \"$2\" > small/nimbel.uid; "
      "head -c 1M /dev/zero > small/fill 2>/dev/null; \"$1\"; code=$?; "
      "cat small/nimbel.uid > state.after; ls small > list.after; exit $code",
      dir.path(), {NIMBEL_BINARY, old});
  const Transcript t = server.Finish(10s);
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_EQ(ReportedCode(run.err), 101) << run.err;
  EXPECT_EQ(ReadFile(dir / "state.after"), old);
  EXPECT_EQ(ReadFile(dir / "list.after"), "fill\nnimbel.uid\n");
  EXPECT_EQ(ReadFile(dir / "mail.txt"), "one\r\n.\r\n");
  EXPECT_EQ(std::find(t.commands.begin(), t.commands.end(), "QUIT"), t.commands.end());
}

}  // namespace
}  // namespace nimbel::test
