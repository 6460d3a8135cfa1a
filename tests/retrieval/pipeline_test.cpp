// Pipelining against scripted servers: which CAPA the session sends, that the commands go out
// ahead of their replies, and that screen, mailbox and the missing QUIT match one command at
// a time for the same replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "console/screen_model.h"
#include "present/progress_screen.h"
#include "present/session.h"
#include "retrieval/capa.h"
#include "retrieval/dialogue.h"
#include "support/scripted_server.h"
#include "support/session_settings.h"
#include "support/temp_dir.h"

namespace nimbel::retrieval {
namespace {

using namespace std::chrono_literals;
using namespace present;
using test::Piece;
using test::Scenario;

struct Outcome {
  SessionResult result;
  test::Transcript transcript;
  std::string mailbox;
  console::ScreenModel screen;
};

Outcome RunAgainst(const Scenario& script, bool pipelining, bool deleteafter) {
  test::TempDir dir;
  test::ScriptedServer server(script, {30s, 2s});
  Options settings = test::TestSettings(server.port(), dir);
  settings.pipelining = pipelining;
  settings.deleteafter = deleteafter;
  Outcome run;
  Session session{settings, run.screen, 3s};
  run.result = RunSession(session);
  run.transcript = server.Finish(10s);
  run.mailbox = test::ReadFile(dir / "mail.txt");
  return run;
}

Scenario CapaList(std::vector<std::string> names) {
  std::string reply = "+OK capabilities\r\n";
  for (const auto& n : names) reply += n + "\r\n";
  return test::Join({test::Expect("CAPA"), test::Send({reply + ".\r\n"})});
}

Scenario Sent(const std::vector<Piece>& pieces) {
  return {test::Step{test::StepKind::kSend, pieces, std::nullopt, {}, {}}};
}

Scenario All(const std::vector<Scenario>& parts) {
  Scenario all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string Body(char tag) { return std::string("+OK\r\n") + tag + "1\r\n" + tag + "2\r\n.\r\n"; }

TEST(Capabilities, PipeliningAndTheSaslMechanismsAreReadFromTheirLines) {
  for (const auto& [line, named] :
       std::vector<std::pair<std::string, bool>>{{"PIPELINING", true},
                                                 {"pipelining", true},
                                                 {"PIPELINING x", true},
                                                 {"XPIPELINING", false},
                                                 {"PIPELININGS", false},
                                                 {"SASL PIPELINING", false}}) {
    Capabilities capa;
    TakeCapability(line, capa);
    EXPECT_EQ(capa.pipelining, named) << line;
  }
  Capabilities capa;
  TakeCapability("sasl plain  XOAuth2 ", capa);
  EXPECT_EQ(capa.sasl, (std::vector<std::string>{"PLAIN", "XOAUTH2"}));
}

// Each server's CAPA answers, and the exact dialogue that follows from them. When PIPELINING
// is listed the server takes both RETRs before it answers either, and when it is listed before
// the login also USER and PASS: a session that waited for each reply would never get one. STAT
// waits for the reply to PASS, since a server may drop what it read ahead of the login.
TEST(Capabilities, TheServersListDecidesHowTheMessagesAreAsked) {
  const Scenario lockstep = test::Join({test::Retr(1, {"a"}), test::Retr(2, {"b"}), test::Quit()});
  const Scenario ahead =
      test::Join({test::Expect("RETR 1"), test::Expect("RETR 2"),
                  test::Send({"+OK\r\na\r\n.\r\n+OK\r\nb\r\n.\r\n"}), test::Quit()});
  const Scenario refused = test::Reply("CAPA", "-ERR unknown command");
  const Scenario plain = CapaList({"TOP", "UIDL", "USER"});
  const Scenario with = CapaList({"TOP", "PIPELINING", "UIDL"});
  struct Case {
    std::string name;
    Scenario script;
    std::vector<std::string> commands;
  };
  const std::vector<std::string> twice = {"CAPA", "USER u", "PASS p", "CAPA",
                                          "STAT", "RETR 1", "RETR 2", "QUIT"};
  const std::vector<std::string> once = {"CAPA",   "USER u", "PASS p", "STAT",
                                         "RETR 1", "RETR 2", "QUIT"};
  const std::vector<Case> cases = {
      {"no CAPA at all",
       All({test::Greeting(), refused, test::Login("u", "p"), refused, test::Stat(2, 9), lockstep}),
       twice},
      {"no PIPELINING",
       All({test::Greeting(), plain, test::Login("u", "p"), plain, test::Stat(2, 9), lockstep}),
       twice},
      {"PIPELINING only after login",
       All({test::Greeting(), plain, test::Login("u", "p"), with, test::Stat(2, 9), ahead}), twice},
      {"PIPELINING before login",
       All({test::Greeting(), with, test::Expect("USER u"), test::Expect("PASS p"),
            test::Send({"+OK\r\n+OK\r\n"}), test::Stat(2, 9), ahead}),
       once},
      {"UTF8 listed: asked for before the login, a refusal changing nothing",
       All({test::Greeting(), CapaList({"UTF8"}), test::Reply("UTF8", "-ERR not now"),
            test::Login("u", "p"), plain, test::Stat(2, 9), lockstep}),
       {"CAPA", "UTF8", "USER u", "PASS p", "CAPA", "STAT", "RETR 1", "RETR 2", "QUIT"}},
      {"QUIT right behind the last RETR: nothing to delete",
       All({test::Greeting(), with, test::Login("u", "p"), test::Stat(2, 9), test::Expect("RETR 1"),
            test::Expect("RETR 2"), test::Expect("QUIT"),
            test::Send({"+OK\r\na\r\n.\r\n+OK\r\nb\r\n.\r\n+OK bye\r\n"})}),
       {"CAPA", "USER u", "PASS p", "STAT", "RETR 1", "RETR 2", "QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = RunAgainst(c.script, true, false);
    EXPECT_FALSE(run.transcript.failed) << run.transcript.failure;
    EXPECT_EQ(run.transcript.commands, c.commands);
    EXPECT_EQ(run.mailbox, "a\r\n.\r\nb\r\n.\r\n");
  }
}

// The same replies served to one command at a time and to a pipelined session: the screen
// and the mailbox must match row for row and byte for byte, and a pipelined session that
// meets a failure sends nothing after its last command in flight, least of all QUIT.
struct SameReplies {
  std::string name;
  int count;
  bool deleteafter;
  std::vector<std::vector<Piece>> replies;  // to the batch's commands in order
  bool close = false;                       // the server closes after the replies
};

std::vector<std::string> Batch(int count, bool deleteafter) {
  std::vector<std::string> commands;
  for (int n = 1; n <= count; ++n) {
    commands.push_back("RETR " + std::to_string(n));
    if (deleteafter) commands.push_back("DELE " + std::to_string(n));
  }
  return commands;
}

bool Refusal(const std::vector<Piece>& reply) {
  return std::get<std::string>(reply.front()).starts_with("-ERR");
}

Scenario Opening(bool pipelining, int count) {
  return All({test::Greeting(), pipelining ? CapaList({"PIPELINING"}) : Scenario{},
              test::Login("u", "p"), test::Stat(count, 99)});
}

// One command at a time: each reply after its command, up to the first refusal.
Scenario Lockstep(const SameReplies& c) {
  const auto batch = Batch(c.count, c.deleteafter);
  Scenario s = Opening(false, c.count);
  std::size_t i = 0;
  for (; i < c.replies.size(); ++i) {
    s = All({s, test::Expect(batch[i]), Sent(c.replies[i])});
    if (Refusal(c.replies[i])) break;
  }
  if (c.close) return All({s, test::Close()});
  return i == batch.size() ? All({s, test::Quit()}) : s;
}

// Every command first, then every reply in one stream.
Scenario Pipelined(const SameReplies& c) {
  Scenario s = Opening(true, c.count);
  for (const auto& command : Batch(c.count, c.deleteafter)) s = All({s, test::Expect(command)});
  std::vector<Piece> stream;
  for (const auto& r : c.replies) stream.insert(stream.end(), r.begin(), r.end());
  s = All({s, Sent(stream)});
  if (c.close) return All({s, test::Close()});
  const bool complete = c.replies.size() == Batch(c.count, c.deleteafter).size();
  return complete && std::none_of(c.replies.begin(), c.replies.end(), Refusal)
             ? All({s, test::Quit()})
             : s;
}

TEST(Pipelining, ShowsAndWritesWhatOneCommandAtATimeDoes) {
  const std::vector<Piece> ok = {"+OK\r\n"};
  const std::vector<Piece> err = {"-ERR no such message\r\n"};
  const std::vector<SameReplies> cases = {
      {"all retrieved and deleted", 3, true, {{Body('a')}, ok, {Body('b')}, ok, {Body('c')}, ok}},
      {"RETR 2 refused, later replies come anyway", 3, false, {{Body('a')}, err, {Body('c')}}},
      {"DELE 2 refused in mid-window",
       3,
       true,
       {{Body('a')}, ok, {Body('b')}, err, {Body('c')}, ok}},
      {"closed in the middle of message 2", 3, true, {{Body('a')}, ok, {"+OK\r\nb1\r\nb"}}, true},
      {"closed before the reply to DELE 1", 2, true, {{Body('a')}}, true},
      // The "." line ends one receive and the next reply starts the next one, or the "." is
      // cut from its CR LF.
      {"message ends at a receive boundary",
       3,
       false,
       {{"+OK\r\na1\r\n.\r\n", 80ms}, {"+OK\r\nb1\r\n.", 80ms, "\r", 80ms, "\n"}, {Body('c')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome one = RunAgainst(Lockstep(c), false, c.deleteafter);
    const Outcome piped = RunAgainst(Pipelined(c), true, c.deleteafter);
    EXPECT_FALSE(one.transcript.failed) << one.transcript.failure;
    EXPECT_FALSE(piped.transcript.failed) << piped.transcript.failure;
    EXPECT_EQ(piped.mailbox, one.mailbox);
    for (int row = 1; row <= 25; ++row)
      EXPECT_EQ(piped.screen.RowText(row), one.screen.RowText(row)) << row;
    // With nothing to delete, QUIT deletes nothing: it goes right behind the last RETR.
    const bool quit_expected = one.transcript.commands.back() == "QUIT" || !c.deleteafter;
    EXPECT_EQ(piped.transcript.commands.back() == "QUIT", quit_expected);
    if (!quit_expected) {
      // Nothing beyond the batch: the session stopped reading and sending at the failure.
      const auto batch = Batch(c.count, c.deleteafter);
      ASSERT_GE(piped.transcript.commands.size(), batch.size());
      EXPECT_EQ(piped.transcript.commands.back(), batch.back());
      EXPECT_TRUE(piped.transcript.unterminated.empty());
    }
  }
}

// Socket buffers a few KiB small, far below the commands in flight. (Below about this, loopback
// TCP itself crawls: the window falls under what the sender will send into.)
void Shrink(int fd) {
  const int size = 2048;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

const std::string kKibiMessage = [] {
  std::string text;
  for (int i = 0; i < 16; ++i) text += std::string(62, static_cast<char>('a' + i)) + "\r\n";
  return text;
}();

// Answers each command in full before it reads the next, as servers do: a client that blocks
// in a send while replies wait for it to read would hang both here.
void ServeInFull(int listener, int count, bool& quit_seen) {
  test::Fd client(::accept(listener, nullptr, nullptr));
  Shrink(client.get());
  test::LineReader reader{client.get(), -1, {}, false};
  std::string line;
  while (test::ReadLine(reader, test::DeadlineAfter(10s), line) == test::ReadStatus::kLine) {
    std::string reply = "+OK\r\n";
    if (line == "STAT") reply = "+OK " + std::to_string(count) + " 1\r\n";
    if (line.starts_with("RETR")) reply += kKibiMessage + ".\r\n";
    if (!test::SendWithin(client.get(), reply, 10s, -1)) return;
    if (line == "QUIT") {
      quit_seen = true;
      return;
    }
  }
}

TEST(Pipelining, NeverDeadlocksOnTinySocketBuffers) {
  constexpr int kCount = 2000;
  test::Fd listener = test::ListenLoopback(0);
  ASSERT_TRUE(listener.valid());
  Shrink(listener.get());
  bool quit_seen = false;
  std::thread server(ServeInFull, listener.get(), kCount, std::ref(quit_seen));
  test::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  Shrink(sock.get());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(test::LocalPort(listener.get()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  test::TempDir dir;
  Options settings;
  settings.thefile = (dir / "mail.txt").string();
  settings.deleteafter = true;
  console::ScreenModel screen;
  ProgressScreen events(screen, "");
  Dialogue d{.options = settings,
             .events = events,
             .connection = net::MakeConnection(sys::Socket(sock.release()), 10s)};
  d.capa.pipelining = true;
  const auto start = std::chrono::steady_clock::now();
  CountAndRetrieve(d);
  server.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(quit_seen);
  EXPECT_EQ(test::ReadFile(dir / "mail.txt").size(), kCount * (kKibiMessage.size() + 3));
}

}  // namespace
}  // namespace nimbel::retrieval
