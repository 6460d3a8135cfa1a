// A broken or hostile server: replies of any length keep the dialogue in step, and a server that
// never reads cannot hold a send up past the idle limit.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "console/screen_model.h"
#include "present/screen.h"
#include "present/session.h"
#include "retrieval/sasl.h"
#include "support/progress_screen.h"
#include "support/scripted_server.h"
#include "support/session_settings.h"
#include "support/temp_dir.h"

namespace nimbel::retrieval {
namespace {

using namespace std::chrono_literals;
using namespace present;
using Clock = std::chrono::steady_clock;

using test::TestSettings;

// `start` padded with 'x' to `length` characters.
std::string Padded(const std::string& start, std::size_t length) {
  return start + std::string(length - start.size(), 'x');
}

// One long reply at each step of a fetch of one message.
test::Scenario OneMessageWithLong(const std::string& step, const std::string& reply) {
  const auto answer = [&](const char* name, const char* usual) {
    return step == name ? reply : std::string(usual);
  };
  return test::Join(
      {test::Greeting(answer("greeting", "+OK hello")),
       test::Reply("USER u", answer("USER", "+OK")), test::Reply("PASS p", answer("PASS", "+OK")),
       test::Reply("STAT", answer("STAT", "+OK 1 9")), test::Reply("RETR 1", answer("RETR", "+OK")),
       test::Send({"m\r\n.\r\n"}), test::Quit()});
}

TEST(RunSession, RepliesOfAnyLengthKeepTheDialogueInStep) {
  const std::vector<std::string> all = {"USER u", "PASS p", "STAT", "RETR 1", "QUIT"};
  for (const std::size_t length : {513u, 600u, 5'000u, 100'000u}) {
    for (const char* step : {"greeting", "USER", "PASS", "STAT", "RETR"}) {
      SCOPED_TRACE(std::string(step) + " reply of " + std::to_string(length));
      test::TempDir dir;
      const std::string start = std::string(step) == "STAT" ? "+OK 1 9 " : "+OK ";
      test::ScriptedServer server(OneMessageWithLong(step, Padded(start, length)));
      const Options settings = TestSettings(server.port(), dir);
      console::ScreenModel screen;
      Session session{settings, screen, 5s};
      EXPECT_FALSE(RunSession(session).failure);
      const test::Transcript transcript = server.Finish(10s);
      EXPECT_FALSE(transcript.failed) << transcript.failure;
      EXPECT_EQ(transcript.commands, all);
      // No piece of a status line is written as message text.
      EXPECT_EQ(test::ReadFile(dir / "mail.txt"), "m\r\n.\r\n");
    }
  }
}

// A refusal whose 513th character starts "+OK": left behind, that tail would log in.
TEST(RunSession, TheTailOfALongRefusalIsNoReply) {
  test::TempDir dir;
  const std::string refusal = "-ERR" + std::string(508, 'x') + "+OK fake";
  test::ScriptedServer server(test::Join({test::Greeting(), test::Reply("USER u", "+OK"),
                                          test::Reply("PASS p", refusal), test::Silent(1s)}));
  const Options settings = TestSettings(server.port(), dir);
  console::ScreenModel screen;
  Session session{settings, screen, 5s};
  EXPECT_FALSE(RunSession(session).failure);
  EXPECT_EQ(server.Finish(10s).commands, (std::vector<std::string>{"USER u", "PASS p"}));
  test::ExpectScreenTexts(screen, {{13, 1, "BAD Password."}});
}

// A server that sends its replies ahead and never reads: the password's send stalls, and after
// the idle limit the step fails with its own text; the reply sent ahead does not count.
TEST(RunSession, ASendThatCannotProgressFailsItsStepAfterTheIdleLimit) {
  test::Fd listener = test::ListenLoopback(0);
  ASSERT_TRUE(listener.valid());
  const int small = 4096;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::promise<void> done;
  std::thread server([&listener, finished = done.get_future()] {
    test::Fd client(::accept(listener.get(), nullptr, nullptr));
    const std::string ahead = "+OK hello\r\n+OK\r\n+OK logged in\r\n";
    static_cast<void>(test::SendWithin(client.get(), ahead, 5s, -1));
    // Holds the connection open without reading; the client's FIN waits behind its data.
    finished.wait_for(20s);
  });
  test::TempDir dir;
  Options settings = TestSettings(test::LocalPort(listener.get()), dir);
  settings.password = std::string(64 << 20, 'p');
  console::ScreenModel screen;
  Session session{settings, screen, 300ms};
  const auto start = Clock::now();
  EXPECT_FALSE(RunSession(session).failure);
  const auto took = Clock::now() - start;
  done.set_value();
  server.join();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  test::ExpectScreenTexts(screen,
                          {{kUserRow, kResultColumn, "Accepted!"}, {13, 1, "BAD Password."}});
}

// A server that falls silent: the log says the idle limit ran out, not that it closed; with no
// greeting at all the run counts as never connected.
TEST(RunSession, ASilentServerIsLoggedAsSilent) {
  struct Case {
    const char* name;
    test::Scenario script;
    Outcome outcome;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"before the greeting", test::Silent(3s), Outcome::kConnect,
       "failure connect: no reply within 1 seconds"},
      {"after USER", test::Join({test::Greeting(), test::Expect("USER u"), test::Silent(3s)}),
       Outcome::kLogin, "failure login: no reply within 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScriptedServer server(c.script);
    const Options settings = TestSettings(server.port(), dir);
    runtime::LogFile log;
    ASSERT_TRUE(runtime::OpenLog(log, (dir / "log").string(), settings.password));
    console::ScreenModel screen;
    Session session{settings, screen, 1s};
    session.log = &log;
    EXPECT_EQ(RunSession(session).outcome, c.outcome);
    static_cast<void>(server.Finish(10s));
    EXPECT_NE(test::ReadFile(dir / "log").find(c.logged), std::string::npos)
        << test::ReadFile(dir / "log");
  }
}

// Whatever a server echoes of a secret, cut or encoded, neither the screen nor the log shows a
// piece of it: the password cut by the 512-character reply limit, the AUTH response in base64
// (which decodes to the token), whole or cut.
TEST(RunSession, NoPieceOfASecretReachesTheScreenOrTheLog) {
  const std::string password = "Pa55w0rdHunter99";  // 16 characters
  const std::string xoauth2 = Base64(
      "user=u\x01"
      "auth=Bearer " +
      password + "\x01\x01");
  struct Case {
    const char* name;
    AuthMethod auth;
    test::Scenario login;
  };
  // "-ERR " and 495 characters leave 12 of the password's 16 before the cut at 512.
  const std::string cut = "-ERR " + std::string(495, 'x') + password;
  const std::vector<Case> cases = {
      {"password cut at the reply limit", AuthMethod::kUser,
       test::Join({test::Reply("USER u", "+OK"), test::Reply("PASS " + password, cut)})},
      {"XOAUTH2 response echoed whole", AuthMethod::kXoauth2,
       test::Join({test::Reply("CAPA", "-ERR"),
                   test::Reply("AUTH XOAUTH2 " + xoauth2, "-ERR bad " + xoauth2)})},
      {"XOAUTH2 response echoed and cut", AuthMethod::kXoauth2,
       test::Join(
           {test::Reply("CAPA", "-ERR"),
            test::Reply("AUTH XOAUTH2 " + xoauth2, "-ERR " + std::string(480, 'y') + xoauth2)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScriptedServer server(test::Join({test::Greeting(), c.login, test::Silent(1s)}));
    Options settings = TestSettings(server.port(), dir);
    settings.password = password;
    settings.auth = c.auth;
    runtime::LogFile log;
    ASSERT_TRUE(runtime::OpenLog(log, (dir / "log").string(), password));
    console::ScreenModel screen;
    Session session{settings, screen, 2s};
    session.log = &log;
    EXPECT_EQ(RunSession(session).outcome, Outcome::kLogin);
    static_cast<void>(server.Finish(10s));
    std::string shown = test::ReadFile(dir / "log");
    for (int row = 1; row <= 25; ++row) shown += screen.RowText(row) + "\n";
    for (const std::string& secret : {password, xoauth2}) {
      for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
        EXPECT_EQ(shown.find(secret.substr(at, 4)), std::string::npos)
            << "a piece of the secret at " << at << ":\n"
            << shown;
      }
    }
  }
}

}  // namespace
}  // namespace nimbel::retrieval
