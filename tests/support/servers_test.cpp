// The test servers checked with a raw client: the scripted server, its mailbox mode, the demo
// server and the private Dovecot.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/pop3_client.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Replies as the tests compare them: CR LF included ----

Pop3Client Connect(std::uint16_t port) { return ConnectPop3(port, 20s); }

std::string ReplyLine(Pop3Client& client) {
  std::string line;
  return TakeThrough(client, "\r\n", line) ? line : "<none>";
}

// Takes only the first line of the reply. The rest of a multi-line reply would stay in the stream
// and be read as the answer to the next command, so LIST and RETR go through MultiLine.
std::string Command(Pop3Client& client, std::string_view command) {
  EXPECT_TRUE(SendText(client, std::string(command) + "\r\n")) << command;
  return ReplyLine(client);
}

// A multi-line reply: its status line and the lines through ".".
std::string MultiLine(Pop3Client& client, std::string_view command) {
  const std::string status = Command(client, command);
  std::string body;
  // An error reply is one line with no closing ".", so looking for a body here would wait for
  // bytes that never come.
  if (!status.starts_with("+OK")) return status;
  // The body is kept as sent, with its stuffed dots and final ".". A body that breaks off gives
  // "<cut>", so a partial message can't pass for a whole one.
  return status + (TakeMessage(client, body) ? body : "<cut>");
}

// ---- The scripted server ----

TEST(ScriptedServer, PlaysSplitSendsAndRecordsEveryLine) {
  // The first Send splits one reply line around a 300 ms pause. The closing Expect() names no
  // command and takes whatever line comes next, here STAT.
  ScriptedServer server(
      Join({Send({"+OK hel", 300ms, "lo\r\n"}), Expect("USER me"), Send({"+OK\r\n"}), Expect()}));
  ASSERT_NE(server.port(), 0) << server.error();
  Pop3Client client = Connect(server.port());
  ASSERT_TRUE(client.fd.valid());
  std::string first;
  ASSERT_TRUE(TakeThrough(client, "hel", first));
  const auto first_part = Clock::now();
  // Nothing may be buffered beyond "hel" yet, otherwise both pieces came together and the pause
  // did not split the line.
  EXPECT_EQ(client.pending, "") << "the second piece came before its pause";
  EXPECT_EQ(ReplyLine(client), "lo\r\n");
  // The clock starts only after "hel" has been received, when part of the 300 ms may already be
  // over, so the bound is 250 ms.
  EXPECT_GE(Clock::now() - first_part, 250ms);
  EXPECT_EQ(Command(client, "USER me"), "+OK\r\n");
  // The last two lines come after the scenario's end, the second one split by LF alone.
  ASSERT_TRUE(SendText(client, "STAT\r\nEXTRA\r\nLAST\nPART"));
  // Closing the client ends the server's input. Only then is it certain that "PART" will never get
  // its LF, and it is reported as unterminated rather than as a command.
  client.fd.reset();
  const Transcript transcript = server.Finish();
  EXPECT_FALSE(transcript.failed) << transcript.failure;
  EXPECT_EQ(transcript.commands, (std::vector<std::string>{"USER me", "STAT", "EXTRA", "LAST"}));
  EXPECT_EQ(transcript.unterminated, "PART");
  EXPECT_TRUE(transcript.accepted);
  EXPECT_TRUE(transcript.client_closed);
}

TEST(ScriptedServer, BuildersSpeakPop3) {
  // Retr is given its lines already stuffed: "..stuffed" reaches the client unchanged, and the
  // builder adds only the status line and the final ".".
  ScriptedServer server(Join({Greeting(), Login("me", "pw"), Stat(1, 20),
                              Retr(1, {"Subject: x", "", "..stuffed"}), Dele(1), Quit()}));
  ASSERT_NE(server.port(), 0) << server.error();
  Pop3Client client = Connect(server.port());
  EXPECT_TRUE(ReplyLine(client).starts_with("+OK"));
  EXPECT_TRUE(Command(client, "USER me").starts_with("+OK"));
  EXPECT_TRUE(Command(client, "PASS pw").starts_with("+OK"));
  EXPECT_EQ(Command(client, "STAT"), "+OK 1 20\r\n");
  EXPECT_EQ(MultiLine(client, "RETR 1"),
            "+OK message follows\r\nSubject: x\r\n\r\n..stuffed\r\n.\r\n");
  EXPECT_TRUE(Command(client, "DELE 1").starts_with("+OK"));
  EXPECT_TRUE(Command(client, "QUIT").starts_with("+OK"));
  EXPECT_TRUE(WaitClosed(client));
  const Transcript transcript = server.Finish();
  EXPECT_FALSE(transcript.failed) << transcript.failure;
  EXPECT_EQ(transcript.commands,
            (std::vector<std::string>{"USER me", "PASS pw", "STAT", "RETR 1", "DELE 1", "QUIT"}));
  // Stuffing concerns a dot at the start of a line only: ".x" gains a dot, while "x." stays as it
  // is.
  EXPECT_EQ(ByteStuff(".x"), "..x");
  EXPECT_EQ(ByteStuff("x."), "x.");
}

// The login step wants "USER me" but gets "USER you". The server must hang up, quote both lines in
// its failure text and still record the line it refused.
TEST(ScriptedServer, FailsAndHangsUpOnAnUnexpectedCommand) {
  ScriptedServer server(Join({Greeting(), Login("me", "pw")}));
  ASSERT_NE(server.port(), 0) << server.error();
  Pop3Client client = Connect(server.port());
  ReplyLine(client);
  ASSERT_TRUE(SendText(client, "USER you\r\n"));
  EXPECT_TRUE(WaitClosed(client));
  const Transcript transcript = server.Finish();
  EXPECT_TRUE(transcript.failed);
  EXPECT_NE(transcript.failure.find("\"USER me\""), std::string::npos) << transcript.failure;
  EXPECT_NE(transcript.failure.find("\"USER you\""), std::string::npos) << transcript.failure;
  EXPECT_EQ(transcript.commands, std::vector<std::string>{"USER you"});
}

// Each half pairs one short limit with a 10 s one, so a quick end shows that the intended limit
// fired: first 100 ms for a client that never connects, then 200 ms for one that connects and
// sends nothing.
TEST(ScriptedServer, GivesUpWithinItsLimits) {
  {
    ScriptedServer nobody_connects(Expect("USER me"), {.accept = 100ms, .read = 10s});
    const Transcript transcript = nobody_connects.Finish(5s);
    EXPECT_FALSE(transcript.accepted);
    EXPECT_TRUE(transcript.failed);
  }
  ScriptedServer silent_client(Expect("USER me"), {.accept = 10s, .read = 200ms});
  Pop3Client client = Connect(silent_client.port());
  const auto start = Clock::now();
  EXPECT_TRUE(WaitClosed(client));
  // The 200 ms read limit should end this. The 3 s bound leaves room for a slow machine yet stays
  // well under the 10 s accept limit.
  EXPECT_LT(Clock::now() - start, 3s);
  const Transcript transcript = silent_client.Finish(5s);
  EXPECT_TRUE(transcript.failed);
  EXPECT_NE(transcript.failure.find("no line within 200 ms"), std::string::npos)
      << transcript.failure;
}

// One row for each way the server can end a connection. An orderly close and a half close both
// look like 0 to the receiving client, so still_records is what tells them apart.
struct EndCase {
  const char* name;
  Scenario end;
  int client_error;    // what the client's receive reports: 0 for an orderly close
  bool still_records;  // a line the client sends afterwards is recorded
};

TEST(ScriptedServer, EndsTheConnectionAsScripted) {
  const EndCase cases[] = {
      {"close", Close(), 0, false},
      {"half close", HalfClose(), 0, true},
      {"reset", Reset(), ECONNRESET, false},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Join({Greeting(), c.end}));
    Pop3Client client = Connect(server.port());
    ReplyLine(client);
    EXPECT_TRUE(WaitClosed(client));
    EXPECT_EQ(client.error, c.client_error);
    // After a half close the server has stopped sending but still reads, so a QUIT sent now must
    // reach the transcript. The other two endings leave nobody to read it.
    if (c.still_records) {
      EXPECT_TRUE(SendText(client, "QUIT\r\n"));
    }
    client.fd.reset();
    const Transcript transcript = server.Finish();
    EXPECT_FALSE(transcript.failed) << transcript.failure;
    EXPECT_EQ(transcript.commands.size(), c.still_records ? 1u : 0u);
  }
}

TEST(ScriptedServer, StaysSilentUntilTheClientCloses) {
  ScriptedServer server(Silent(kUntilClosed));
  Pop3Client client = Connect(server.port());
  // One whole line and the start of another: silence must not stop the recording, so "NOOP" counts
  // as a command and "QU" as unterminated.
  ASSERT_TRUE(SendText(client, "NOOP\r\nQU"));
  // Replaces the 20 s deadline from Connect, so that proving the silence costs 300 ms.
  client.deadline = Clock::now() + 300ms;
  EXPECT_FALSE(ReceiveOnce(client)) << "the server sent something";
  client.fd.reset();
  const Transcript transcript = server.Finish(5s);
  EXPECT_FALSE(transcript.failed) << transcript.failure;
  EXPECT_EQ(transcript.commands, std::vector<std::string>{"NOOP"});
  EXPECT_EQ(transcript.unterminated, "QU");
  EXPECT_TRUE(transcript.client_closed);
}

// ---- The mailbox mode ----

Mailbox TwoMessages() {
  return Mailbox{"me", "pw", {"Subject: a\n\n.hidden\n..two\n.\nend\n", "Subject: b\r\n\r\nx"}};
}

// Must come first on a connection, because it reads the greeting before it sends USER. A failed
// ASSERT returns from this helper only, and the calling test goes on.
void LogIn(Pop3Client& client, std::string_view user, std::string_view password) {
  ASSERT_TRUE(ReplyLine(client).starts_with("+OK"));
  ASSERT_TRUE(Command(client, "USER " + std::string(user)).starts_with("+OK"));
  ASSERT_TRUE(Command(client, "PASS " + std::string(password)).starts_with("+OK"));
}

TEST(MailboxMode, ServesByteStuffedMessagesAndDeletesAtQuit) {
  ScriptedServer server(ServeMailbox(TwoMessages()));
  Pop3Client client = Connect(server.port());
  ASSERT_TRUE(ReplyLine(client).starts_with("+OK"));
  EXPECT_TRUE(Command(client, "STAT").starts_with("-ERR")) << "STAT before logging in";
  EXPECT_TRUE(Command(client, "USER me").starts_with("+OK"));
  EXPECT_TRUE(Command(client, "PASS wrong").starts_with("-ERR"));
  // The refused password means that USER is given again before PASS. The lower-case "user" also
  // checks that command names ignore case.
  EXPECT_TRUE(Command(client, "user me").starts_with("+OK"));
  EXPECT_TRUE(Command(client, "PASS pw").starts_with("+OK"));
  // Sizes count CR LF line ends and no stuffing. Message 1 is 12+2+9+7+3+5 = 38 octets; message 2
  // is 12+2+1 = 15, plus 2 for the CR LF added after its unfinished last line, 17. Together they
  // make 55.
  EXPECT_EQ(Command(client, "STAT"), "+OK 2 55\r\n");
  EXPECT_EQ(MultiLine(client, "LIST"), "+OK 2 55\r\n1 38\r\n2 17\r\n.\r\n");
  // Three lines begin with a dot and each gains one on the wire, yet the status line still says
  // 38, the size before stuffing.
  EXPECT_EQ(MultiLine(client, "RETR 1"),
            "+OK 38 octets\r\nSubject: a\r\n\r\n..hidden\r\n...two\r\n..\r\nend\r\n.\r\n");
  EXPECT_EQ(MultiLine(client, "RETR 2"), "+OK 17 octets\r\nSubject: b\r\n\r\nx\r\n.\r\n");
  EXPECT_TRUE(Command(client, "DELE 1").starts_with("+OK"));
  // In order: a message already marked deleted, twice; a number past the end; a word instead of a
  // number; no number at all; and an unknown command.
  for (const char* refused : {"RETR 1", "DELE 1", "RETR 3", "RETR x", "RETR", "HELO"}) {
    EXPECT_TRUE(Command(client, refused).starts_with("-ERR")) << refused;
  }
  EXPECT_EQ(Command(client, "STAT"), "+OK 1 17\r\n");
  EXPECT_TRUE(Command(client, "QUIT").starts_with("+OK"));
  EXPECT_TRUE(WaitClosed(client));
  client.fd.reset();
  const Transcript transcript = server.Finish();
  EXPECT_FALSE(transcript.failed) << transcript.failure;
  EXPECT_EQ(transcript.commands.front(), "STAT");
  EXPECT_EQ(transcript.commands.back(), "QUIT");
  // Message 1 is gone because QUIT followed its DELE. Message 2 is still the text as given,
  // without the CR LF that was added for sending.
  EXPECT_EQ(transcript.mailbox, std::vector<std::string>{"Subject: b\r\n\r\nx"});
}

// DELE only marks a message, and QUIT carries the marks out. Without QUIT nothing is removed, and
// after RSET there is no mark left for QUIT to act on, so both rounds end with two messages.
TEST(MailboxMode, KeepsEverythingWithoutQuitOrAfterRset) {
  for (const bool quit_after_rset : {false, true}) {
    SCOPED_TRACE(quit_after_rset ? "RSET, then QUIT" : "closed without QUIT");
    ScriptedServer server(ServeMailbox(TwoMessages()));
    Pop3Client client = Connect(server.port());
    LogIn(client, "me", "pw");
    EXPECT_TRUE(Command(client, "DELE 2").starts_with("+OK"));
    if (quit_after_rset) {
      EXPECT_TRUE(Command(client, "RSET").starts_with("+OK"));
      EXPECT_TRUE(Command(client, "QUIT").starts_with("+OK"));
    }
    client.fd.reset();
    EXPECT_EQ(server.Finish().mailbox.size(), 2u);
  }
}

// ---- The demo server ----

TEST(DemoServer, ServesSampleMailUntilTerminated) {
  // Port 0 lets the system pick a free port, so the test can't collide with another server. The
  // demo server prints its choice on the first output line, which also shows that it is up.
  ChildProcess demo = StartProcess(NIMBEL_BUILD_DIR "/nimbel-demo-server",
                                   {"--port", "0", "--user", "op", "--password", "pw"});
  const std::string port = ReadOutputLine(demo, 5s);
  ASSERT_FALSE(port.empty()) << "no port on the first line";
  const auto port_number = static_cast<std::uint16_t>(std::stoi(port));
  {
    Pop3Client client = Connect(port_number);
    LogIn(client, "op", "pw");
    EXPECT_TRUE(Command(client, "STAT").starts_with("+OK 3 "));
    const std::string second = MultiLine(client, "RETR 2");
    // The sample message must hold a line with a lone dot, sent as "..", and the next check wants
    // an empty line: the two cases a careless reader would take for the end of a message or
    // mishandle.
    EXPECT_NE(second.find("\r\n..\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("\r\n\r\n"), std::string::npos) << second;
    EXPECT_TRUE(Command(client, "DELE 1").starts_with("+OK"));
    EXPECT_TRUE(Command(client, "QUIT").starts_with("+OK"));
  }
  Pop3Client again = Connect(port_number);
  LogIn(again, "op", "pw");
  EXPECT_TRUE(Command(again, "STAT").starts_with("+OK 2 ")) << "DELE lasts past the session";
  again.fd.reset();
  ::kill(demo.pid(), SIGTERM);
  const ProcessResult ended = WaitProcess(demo);
  // SIGTERM has to lead to an orderly exit with code 0 in time, not to death by the signal.
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// ---- The private Dovecot ----

TEST(PrivateDovecot, ServesStoredBytesAndDeletes) {
  Dovecot dovecot;
  const std::string why = dovecot.Start();
  if (!why.empty()) GTEST_SKIP() << "no private Dovecot: " << why;
  ASSERT_TRUE(dovecot.AddMessage("Subject: one\n\n.stuffed\n\n.\nbody\n"));
  ASSERT_TRUE(dovecot.AddMessage("Subject: two\r\n\r\nx\r\n"));
  EXPECT_EQ(dovecot.CountMessages(), 2u);
  // Both messages come back with CR LF ends and stuffed dots, though the first was stored with
  // bare LF. RetrieveAll leaves out the status lines, so the whole text can be compared.
  EXPECT_EQ(RetrieveAll(dovecot.port(), "nimbel", "secret"),
            "Subject: one\r\n\r\n..stuffed\r\n\r\n..\r\nbody\r\n.\r\n"
            "Subject: two\r\n\r\nx\r\n.\r\n");
  Pop3Client client = Connect(dovecot.port());
  LogIn(client, "nimbel", "secret");
  EXPECT_TRUE(Command(client, "STAT").starts_with("+OK 2 "));
  const std::string first = MultiLine(client, "RETR 1");
  // MultiLine puts the status line first and its wording is left open, so only the end is
  // compared. The leading CR LF closes that status line and shows that no header was put before
  // Subject.
  EXPECT_TRUE(first.ends_with("\r\nSubject: one\r\n\r\n..stuffed\r\n\r\n..\r\nbody\r\n.\r\n"))
      << first;
  const std::string second = MultiLine(client, "RETR 2");
  EXPECT_TRUE(second.ends_with("\r\nSubject: two\r\n\r\nx\r\n.\r\n")) << second;
  EXPECT_TRUE(Command(client, "DELE 1").starts_with("+OK"));
  EXPECT_TRUE(Command(client, "QUIT").starts_with("+OK"));
  EXPECT_TRUE(WaitClosed(client));
  EXPECT_EQ(dovecot.CountMessages(), 1u) << dovecot.Log();
  const pid_t master = dovecot.pid();
  EXPECT_TRUE(dovecot.Stop());
  // Signal 0 delivers nothing and only checks that the process can be signalled, so a failure here
  // means that the master is gone. Its pid is read before Stop for this purpose.
  EXPECT_NE(::kill(master, 0), 0) << "the master still runs";
}

ProcessResult RunScript(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"bash", DovecotScript().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/env", argv);
}

TEST(PrivateDovecot, ScriptStartsAddsCountsAndStops) {
  TempDir dir;
  // Execute permission for others on a directory lets another user pass through to a known path
  // inside without being able to list it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);  // the mail user passes
  // Each script call is a separate process, so this directory is what ties start, add, count,
  // clear and stop to the same server.
  const std::string server = (dir / "server").string();
  const ProcessResult started = RunScript({"start", server, "--user", "op", "--password", "pw"});
  if (started.exit_code != 0) GTEST_SKIP() << "run-dovecot.sh start failed: " << started.err;
  // The script prints the port on standard output, and stoi stops at the newline after the digits.
  const auto port = static_cast<std::uint16_t>(std::stoi(started.out));
  ASSERT_TRUE(WriteFile(dir / "message", "Subject: s\n\n.x\n"));
  EXPECT_EQ(RunScript({"add", server, (dir / "message").string()}).exit_code, 0);
  EXPECT_EQ(RunScript({"count", server}).out, "1\n");
  EXPECT_EQ(RetrieveAll(port, "op", "pw"), "Subject: s\r\n\r\n..x\r\n.\r\n");
  EXPECT_EQ(RunScript({"clear", server}).exit_code, 0);
  EXPECT_EQ(RunScript({"count", server}).out, "0\n");
  EXPECT_EQ(RunScript({"stop", server}).exit_code, 0);
  EXPECT_FALSE(Connect(port).fd.valid()) << "still served after stop";
}

TEST(PrivateDovecot, RunsInANetworkNamespace) {
  // A new network namespace starts with its loopback down, so it is brought up before "up" is
  // printed. Each program replaces itself with the next, so the child's pid stays the same, and
  // sleep keeps the namespace alive.
  ChildProcess holder = StartProcess(
      "/usr/bin/env",
      {"unshare", "-n", "--", "sh", "-c", "ip link set lo up && echo up && exec sleep 60"});
  if (ReadOutputLine(holder, 5s) != "up\n") {
    GTEST_SKIP() << "cannot make a network namespace here (needs root, unshare and ip)";
  }
  // Valid only after "up" was read: before unshare has run, this path would still name the test's
  // own namespace.
  const std::string netns = "/proc/" + std::to_string(holder.pid()) + "/ns/net";
  {
    Dovecot dovecot;
    DovecotOptions options;
    options.netns = netns;
    const std::string why = dovecot.Start(options);
    if (!why.empty()) GTEST_SKIP() << "no private Dovecot: " << why;
    ASSERT_TRUE(dovecot.AddMessage("Subject: inside\n\nhello\n"));
    std::string stat;
    // The server listens on the loopback of the other namespace, which can't be reached from here,
    // so the client has to connect from inside. Only the STAT reply is carried out, to be checked
    // afterwards.
    ASSERT_TRUE(InNetns(netns, [&] {
      Pop3Client client = Connect(dovecot.port());
      LogIn(client, "nimbel", "secret");
      stat = Command(client, "STAT");
    }));
    EXPECT_TRUE(stat.starts_with("+OK 1 ")) << stat;
  }
}

}  // namespace
}  // namespace nimbel::test
