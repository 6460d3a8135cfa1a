// The built program's deliveries: appended, into a Maildir or an mbox (read back with Python's
// mailbox module), and to a command; each message handed on whole before the log-off.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
namespace fs = std::filesystem;

constexpr char kPython[] = "/usr/bin/python3";

// Lines the un-stuffing must get right: one an mbox reader takes for a message start, one that
// starts with ".", one that is only ".", and one already quoted.
const std::vector<std::string> kMessages = {
    "Return-Path: <alice@example.net>\nFrom: alice@example.net\nSubject: one\n\n"
    "From here\n.dot at the start\n.\n>From quoted\nend\n",
    "From: bob@example.net\nSubject: two\n\nbody of two\n",
};

struct ReadBack {
  std::string sender;  // the mbox From line's text
  std::string bytes;
};

// The messages of a Maildir or an mbox as Python's mailbox module reads them; an empty list and
// `error` set when the reader failed.
std::vector<ReadBack> ReadWithPython(const std::string& kind, const fs::path& path,
                                     std::string& error) {
  const ProcessResult r =
      RunProcess(kPython, {NIMBEL_SOURCE_DIR "/tests/e2e/read_mailbox.py", kind, path.string()});
  if (r.exit_code != 0) error = "reader failed: " + r.err;
  std::vector<ReadBack> messages;
  for (std::size_t at = 0; at < r.out.size();) {
    std::size_t sender = 0, bytes = 0;
    const std::size_t eol = r.out.find('\n', at);
    if (std::sscanf(r.out.c_str() + at, "%zu %zu", &sender, &bytes) != 2) break;
    messages.push_back({r.out.substr(eol + 1, sender), r.out.substr(eol + 1 + sender, bytes)});
    at = eol + 1 + sender + bytes;
  }
  return messages;
}

// Why the private Dovecot with kMessages cannot serve here; "" when it does.
std::string StartWithMessages(Dovecot& server) {
  if (const std::string why = server.Start(); !why.empty()) return "no private Dovecot: " + why;
  for (const auto& m : kMessages) {
    if (!server.AddMessage(m)) return "cannot add a message";
  }
  return "";
}

FetchConfig DeliveryConfig(std::uint16_t port, const std::string& thefile, bool deleteafter,
                           const std::string& delivery) {
  return {.port = port,
          .thefile = thefile,
          .deleteafter = deleteafter,
          .more = "delivery " + delivery + "\n"};
}

// Runs the program in `dir` on `config`.
ProcessResult FetchIn(const TempDir& dir, const FetchConfig& config) {
  EXPECT_TRUE(WriteConfig(dir.path(), config));
  return RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path(), .deadline = 60s});
}

TEST(DeliveryDovecot, EachKindHandsOnTheServersMessagesWithAndWithoutDeletion) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  for (const std::string kind : {"maildir", "mbox"}) {
    for (const bool deleteafter : {false, true}) {
      SCOPED_TRACE(kind + (deleteafter ? ", deleting" : ", keeping"));
      Dovecot server;
      if (const std::string why = StartWithMessages(server); !why.empty()) GTEST_SKIP() << why;
      TempDir dir;
      const ProcessResult run =
          FetchIn(dir, DeliveryConfig(server.port(), "box", deleteafter, kind));
      EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
      std::string error;
      const auto got = ReadWithPython(kind, dir / "box", error);
      EXPECT_EQ(error, "");
      ASSERT_EQ(got.size(), kMessages.size()) << run.out;
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, kMessages[i]);
      if (kind == "mbox") {
        EXPECT_TRUE(got[0].sender.starts_with("alice@example.net ")) << got[0].sender;
        EXPECT_TRUE(got[1].sender.starts_with("MAILER-DAEMON ")) << got[1].sender;
      }
      EXPECT_EQ(server.CountMessages(), deleteafter ? 0u : kMessages.size()) << server.Log();
    }
  }
}

TEST(DeliveryDovecot, CommandGetsEachMessageAndAppendKeepsEveryBatch) {
  Dovecot server;
  if (const std::string why = StartWithMessages(server); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  // Each message into out.N, N counting the command's runs.
  const std::string command =
      "command n=$(($(cat n 2>/dev/null || echo 0) + 1)); echo $n > n; cat > out.$n";
  ProcessResult run = FetchIn(dir, DeliveryConfig(server.port(), "unused", false, command));
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  EXPECT_EQ(ReadFile(dir / "out.1"), kMessages[0]);
  EXPECT_EQ(ReadFile(dir / "out.2"), kMessages[1]);
  EXPECT_FALSE(fs::exists(dir / "out.3"));
  std::string served;
  for (const auto& m : kMessages) served += ServedMessage(m);
  for (int batch = 1; batch <= 2; ++batch) {
    run = FetchIn(dir, DeliveryConfig(server.port(), "mail.txt", batch == 2, "append"));
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  EXPECT_EQ(ReadFile(dir / "mail.txt"), served + served);
  EXPECT_EQ(server.CountMessages(), 0u);
}

struct CommandCase {
  const char* name;
  std::string command;
  std::vector<std::string> commands;  // what the server got after PASS
  const char* screen;                 // a text the screen must hold; "" none
  std::size_t left_on_server;
  int code;  // with exitcodes yes
};

TEST(DeliveryCommand, RefusedMessageStopsWithoutQuitAndDeletesNothing) {
  const std::string count = "n=$(($(cat n 2>/dev/null || echo 0) + 1)); echo $n > n; ";
  const std::vector<CommandCase> cases = {
      {"exits 1 on message 2",
       count + "cat > out.$n; [ $n -lt 2 ]",
       {"STAT", "RETR 1", "DELE 1", "RETR 2"},
       "Delivery command failed on message 2.",
       2,
       18},
      {"does not exist",
       "./no-such-importer",
       {"STAT", "RETR 1"},
       "it exited with status 127.",
       2,
       18},
      {"reads nothing and exits 0",
       "true",
       {"STAT", "RETR 1", "DELE 1", "RETR 2", "DELE 2", "QUIT"},
       "",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ServeMailbox({.user = "u", .password = "p", .messages = {"a\n", "b\n"}}));
    const FetchRun run = RunFetch({.port = server.port(),
                                   .logon = "u",
                                   .password = "p",
                                   .deleteafter = true,
                                   .more = "exitcodes yes\ndelivery command " + c.command + "\n"});
    const Transcript t = server.Finish(10s);
    EXPECT_EQ(run.process.exit_code, c.code) << run.process.err << run.process.out;
    const std::vector<std::string> after_login(t.commands.begin() + 2, t.commands.end());
    EXPECT_EQ(after_login, c.commands);
    EXPECT_NE(run.process.out.find(c.screen), std::string::npos) << run.process.out;
    EXPECT_EQ(t.mailbox.size(), c.left_on_server);
  }
}

// What the line reader delivers in pieces or with other line ends is un-stuffed the same; a
// message the connection cut short is not delivered at all.
TEST(DeliveryScripted, UnstuffsEveryLineFormAndDropsAMessageCutShort) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  const std::string long_line = std::string(6000, 'y');
  for (const std::string kind : {"maildir", "mbox"}) {
    SCOPED_TRACE(kind);
    ScriptedServer server(Join({Greeting(), Login("u", "p"), Stat(2, 100), Expect("RETR 1"),
                                Send({"+OK\r\n..x" + long_line + "\r\nlf only\n.\r\n"}), Dele(1),
                                Expect("RETR 2"), Send({"+OK\r\nhalf\r\nline tw"}), Close()}));
    TempDir dir;
    FetchConfig config = DeliveryConfig(server.port(), "box", true, kind);
    config.logon = "u";
    config.password = "p";
    config.more += "exitcodes yes\n";
    const ProcessResult run = FetchIn(dir, config);
    const Transcript t = server.Finish(10s);
    EXPECT_EQ(run.exit_code, 15) << run.err << run.out;
    EXPECT_EQ(std::find(t.commands.begin(), t.commands.end(), "QUIT"), t.commands.end());
    std::string error;
    const auto got = ReadWithPython(kind, dir / "box", error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, ".x" + long_line + "\nlf only\n");
  }
}

// Another program's lock on the mbox holds the delivery back until it is let go.
TEST(DeliveryScripted, MboxWaitsForTheLockOfAnotherProgram) {
  ScriptedServer server(ServeMailbox({.user = "u", .password = "p", .messages = {"a\n"}}));
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "box", ""));
  const test::Fd held(::open((dir / "box").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  FetchConfig config = DeliveryConfig(server.port(), "box", false, "mbox");
  config.logon = "u";
  config.password = "p";
  ASSERT_TRUE(WriteConfig(dir.path(), config));
  ChildProcess child = StartProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(dir / "box"), "") << "written under another program's lock";
  ::flock(held.get(), LOCK_UN);
  const ProcessResult run = WaitProcess(child);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string box = ReadFile(dir / "box");
  EXPECT_TRUE(box.starts_with("From MAILER-DAEMON ") && box.ends_with("\na\n\n")) << box;
}

// The Maildir on a 64 KiB tmpfs: message 1 fits, message 2 (100 KiB) does not.
TEST(DeliveryFaults, FullDiskUnderAMaildirLeavesNoHalfMessageAndDeletesNothing) {
  TempDir probe;
  fs::create_directory(probe / "m");
  if (RunProcess("/usr/bin/unshare", {"-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs m"},
                 {.directory = probe.path()})
          .exit_code != 0)
    GTEST_SKIP() << "unshare -m / mount not permitted";
  Dovecot server;
  if (const std::string why = server.Start(); !why.empty()) GTEST_SKIP() << why;
  const std::string small = "Subject: small\n\nfits\n";
  std::string big = "Subject: big\n\n";
  while (big.size() < 100 * 1024) big += std::string(75, 'x') + "\n";
  ASSERT_TRUE(server.AddMessage(small) && server.AddMessage(big));
  TempDir dir;
  fs::create_directory(dir / "md");
  ASSERT_TRUE(WriteConfig(dir.path(), DeliveryConfig(server.port(), "md", true, "maildir")));
  // The listing is taken inside the namespace, where the tmpfs is seen.
  const ProcessResult run =
      RunProcess("/usr/bin/unshare",
                 {"-m", "--propagation", "private", "sh", "-c",
                  "mount -t tmpfs -o size=64k tmpfs md || exit 77; \"$1\"; code=$?; "
                  "cat md/new/*; echo; ls md/tmp | wc -l; exit $code",
                  "sh", NIMBEL_BINARY},
                 {.directory = dir.path(), .deadline = 60s});
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_NE(run.err.find("Runtime error 101 at writing md/tmp/"), std::string::npos) << run.err;
  // new/ holds message 1 alone, whole; tmp/ is empty.
  EXPECT_TRUE(run.out.ends_with(small + "\n0\n")) << run.out;
  EXPECT_EQ(server.CountMessages(), 2u) << server.Log();
}

}  // namespace
}  // namespace nimbel::test
