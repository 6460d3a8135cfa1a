// Logging in against a scripted server: each AUTH mechanism's transcript, the two-step form,
// error challenges, and the server's words on the refusal screens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/screen_model.h"
#include "present/screen.h"
#include "present/session.h"
#include "retrieval/sasl.h"
#include "support/progress_screen.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::retrieval {
namespace {

using namespace std::chrono_literals;
using namespace present;
using test::Join;
using test::Reply;
using test::Scenario;
using test::ScreenText;

// One scripted login, run by Check. The script and the expected commands cover only this login's
// own part of the dialogue; Check adds the greeting and the CAPA exchange to both sides where they
// apply.
struct LoginCase {
  std::string name;
  AuthMethod auth;
  std::string secret;
  Scenario script;  // after the greeting and, with AUTH, the CAPA the server does not know
  // What the session must send after CAPA, in order and with nothing left over. Check puts "CAPA"
  // in front for each method but kUser, so a case must not list it.
  std::vector<std::string> commands;
  std::vector<ScreenText> screen;
};

// In this unnamed namespace the plain name Outcome means this struct and hides the enum of a run's
// results, which therefore has to be written retrieval::Outcome below.
struct Outcome {
  test::Transcript transcript;
  console::ScreenModel screen;
};

// The logon is fixed to "u", and the expected responses depend on it: "\0u\0..." for PLAIN,
// "user=u" for XOAUTH2 and "a=u" for OAUTHBEARER. The mailbox lies in `dir`, which must outlive
// the session.
Options LoginSettings(std::uint16_t port, const test::TempDir& dir, AuthMethod auth,
                      const std::string& secret) {
  Options s;
  s.popserver = "127.0.0.1";
  s.logon = "u";
  s.password = secret;
  s.thefile = (dir / "mail.txt").string();
  s.port = port;
  s.auth = auth;
  return s;
}

// A server without CAPA: the login is tried as it always was.
Scenario NoCapa() { return test::Reply("CAPA", "-ERR unknown command"); }

// Runs one case from greeting to end, then compares commands and screen. A refused login passes
// through here too: it shows on the screen and in the commands, while the result's `failure` stays
// empty.
void Check(const LoginCase& c) {
  SCOPED_TRACE(c.name);
  test::TempDir dir;
  const bool sasl = c.auth != AuthMethod::kUser;
  // A USER login sends no CAPA with these settings, so it gets an empty Scenario, which adds no
  // step to the joined script.
  test::ScriptedServer server(Join({test::Greeting(), sasl ? NoCapa() : Scenario{}, c.script}));
  const Options settings = LoginSettings(server.port(), dir, c.auth, c.secret);
  Outcome out;
  Session session{settings, out.screen, 5s};
  EXPECT_FALSE(RunSession(session).failure);
  // Taken once the session has returned, so the transcript holds the whole dialogue, including
  // anything sent after a refusal.
  out.transcript = server.Finish(10s);
  EXPECT_FALSE(out.transcript.failed) << out.transcript.failure;
  std::vector<std::string> commands;
  if (sasl) commands.emplace_back("CAPA");
  commands.insert(commands.end(), c.commands.begin(), c.commands.end());
  // The lists must match exactly. The refusal cases rely on this: their lists end with the refused
  // command or the answer to a challenge, so a QUIT sent after it fails the case.
  EXPECT_EQ(out.transcript.commands, commands);
  test::ExpectScreenTexts(out.screen, c.screen);
  // The length test does not change with the row, so a secret of three characters or fewer, such
  // as "pw" or "tok", skips the search altogether; runs that short could occur in ordinary screen
  // text.
  for (int row = 1; row <= 25 && c.secret.size() > 3; ++row) {
    EXPECT_EQ(out.screen.RowText(row).find(c.secret), std::string::npos) << "row " << row;
  }
}

// The shortest way out of a successful login: with no messages the session goes from STAT straight
// to QUIT. Cases that use it end their commands with "STAT", "QUIT".
Scenario NoMail() { return Join({test::Reply("STAT", "+OK 0 0"), test::Quit()}); }

// The screen after an accepted AUTH login. The whole exchange is reported on the user row, and the
// password row must be blank across all 80 columns, as no separate password step takes place.
const std::vector<ScreenText> kLoggedIn = {{kUserRow, kStepColumn, "Logging in... "},
                                           {kUserRow, kResultColumn, "Accepted!"},
                                           {kPasswordRow, 1, std::string(80, ' ')},
                                           {kCountRow, kResultColumn, "NO new mail!"}};

// The rows of an AUTH refusal. Refusals of USER and PASS put their texts on other rows, so those
// cases spell them out instead of calling this.
std::vector<ScreenText> Refused(std::string_view explanation, std::string_view words) {
  return {{12, 1, "BAD login."},
          {14, 1, std::string(explanation)},
          {15, 1, "The server said: " + std::string(words)}};
}

// The base64 of `text`, so the transcripts read as what travels.
std::string B64(std::string_view text) { return Base64(text); }

TEST(AuthLogin, EachMechanismSendsItsResponseOnTheAuthLine) {
  // The explicit length is needed because the text starts with a NUL: without it the string would
  // end up empty. The five bytes are NUL, u, NUL, p, w, that is, an empty authorization identity,
  // the name and the password.
  const std::string plain = B64(std::string("\0u\0pw", 5));
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // "\x01auth" would begin with the single character 0x1A and lose the "a".
  const std::string xoauth2 =
      B64("user=u\x01"
          "auth=Bearer tok\x01\x01");
  std::vector<LoginCase> cases = {
      {"plain",
       AuthMethod::kPlain,
       "pw",
       Join({Reply("AUTH PLAIN " + plain, "+OK logged in"), NoMail()}),
       {"AUTH PLAIN " + plain, "STAT", "QUIT"},
       kLoggedIn},
      {"xoauth2",
       AuthMethod::kXoauth2,
       "tok",
       Join({Reply("AUTH XOAUTH2 " + xoauth2, "+OK"), NoMail()}),
       {"AUTH XOAUTH2 " + xoauth2, "STAT", "QUIT"},
       kLoggedIn},
  };
  for (const auto& c : cases) Check(c);
}

TEST(AuthLogin, OauthBearerNamesTheHostAndPort) {
  // The port is the scripted server's, so the expected line is read back from the transcript.
  test::TempDir dir;
  // Expect() names no command here, so the server answers +OK to whatever line arrives; the line
  // itself is checked afterwards.
  test::ScriptedServer server(
      Join({test::Greeting(), NoCapa(), test::Expect(), test::Send({"+OK\r\n"}), NoMail()}));
  const Options settings = LoginSettings(server.port(), dir, AuthMethod::kOauthBearer, "tok");
  console::ScreenModel screen;
  Session session{settings, screen, 5s};
  EXPECT_FALSE(RunSession(session).failure);
  const test::Transcript t = server.Finish(10s);
  // An assertion that stops the test, since index 1 is read next. Index 0 is the CAPA.
  ASSERT_GE(t.commands.size(), 2U);
  EXPECT_EQ(t.commands[1], "AUTH OAUTHBEARER " + B64("n,a=u,\x01host=127.0.0.1\x01port=" +
                                                     std::to_string(server.port()) +
                                                     "\x01"
                                                     "auth=Bearer tok\x01\x01"));
}

// The server's SASL list decides: a mechanism it lists is tried, one it lacks is not (only QUIT
// follows, and the screen names what it offers).
TEST(AuthLogin, AMechanismTheServerDoesNotOfferIsNotTried) {
  const std::string xoauth2 =
      B64("user=u\x01"
          "auth=Bearer tok\x01\x01");
  // A complete CAPA answer with `sasl` as the mechanism list, ended by the line with a lone dot.
  const auto capa = [](std::string_view sasl) {
    return Join({test::Expect("CAPA"),
                 test::Send({"+OK\r\nUSER\r\nSASL " + std::string(sasl) + "\r\n.\r\n"})});
  };
  // Unlike LoginCase, `commands` includes the CAPA, because these cases do not go through Check.
  struct Case {
    std::string name;
    Scenario script;
    std::vector<std::string> commands;
    std::vector<ScreenText> screen;
  };
  const std::vector<Case> cases = {
      {"listed, in another case",
       Join({capa("plain xoauth2"), Reply("AUTH XOAUTH2 " + xoauth2, "+OK"), NoMail()}),
       {"CAPA", "AUTH XOAUTH2 " + xoauth2, "STAT", "QUIT"},
       kLoggedIn},
      {"not listed",
       Join({capa("PLAIN LOGIN"), test::Quit()}),
       {"CAPA", "QUIT"},
       {{12, 1, "BAD login."},
        {14, 1, "The server does not offer XOAUTH2."},
        {15, 1, "It offers: PLAIN LOGIN."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScriptedServer server(Join({test::Greeting(), c.script}));
    const Options settings = LoginSettings(server.port(), dir, AuthMethod::kXoauth2, "tok");
    console::ScreenModel screen;
    Session session{settings, screen, 5s};
    const SessionResult result = RunSession(session);
    const test::Transcript t = server.Finish(10s);
    EXPECT_FALSE(t.failed) << t.failure;
    EXPECT_EQ(t.commands, c.commands);
    // The number of commands tells the cases apart: CAPA and QUIT alone mean that no login was
    // tried, which counts as kLogin; the accepted login has four commands and ends in kNoMail. A
    // new case has to fit this rule.
    EXPECT_EQ(result.outcome,
              c.commands.size() == 2 ? retrieval::Outcome::kLogin : retrieval::Outcome::kNoMail);
    test::ExpectScreenTexts(screen, c.screen);
  }
}

// When the AUTH line with its response would pass 255 octets, the session sends the mechanism
// alone and the response as a line of its own after the server's "+".
TEST(AuthLogin, ALongResponseFollowsTheServersPrompt) {
  // Far past the limit: 7 + 12 + 3072 + 2 = 3093 bytes, which become 4124 characters of base64 and
  // must still travel as one line.
  const std::string token(3072, 't');
  const std::string encoded =
      B64("user=u\x01"
          "auth=Bearer " +
          token + "\x01\x01");
  // "AUTH PLAIN " + response + CR LF: 242 characters of response are the most the line holds;
  // base64 comes in fours, so 240 is the longest that fits and 244 the shortest that does not.
  const std::string just_fits(177, 'p');  // base64 of 180 bytes: 240 characters, 253 octets
  const std::string too_long(178, 'p');   // base64 of 181 bytes: 244 characters, 257 octets
  const std::string fits_b64 = B64(std::string("\0u\0", 3) + just_fits);
  const std::string over_b64 = B64(std::string("\0u\0", 3) + too_long);
  // The prompt arrives once as "+ " and once as a bare "+"; both must draw the response.
  std::vector<LoginCase> cases = {
      {"3 KiB token",
       AuthMethod::kXoauth2,
       token,
       Join({Reply("AUTH XOAUTH2", "+ "), Reply(encoded, "+OK"), NoMail()}),
       {"AUTH XOAUTH2", encoded, "STAT", "QUIT"},
       kLoggedIn},
      {"one line under the limit",
       AuthMethod::kPlain,
       just_fits,
       Join({Reply("AUTH PLAIN " + fits_b64, "+OK"), NoMail()}),
       {"AUTH PLAIN " + fits_b64, "STAT", "QUIT"},
       kLoggedIn},
      {"over the limit",
       AuthMethod::kPlain,
       too_long,
       Join({Reply("AUTH PLAIN", "+"), Reply(over_b64, "+OK"), NoMail()}),
       {"AUTH PLAIN", over_b64, "STAT", "QUIT"},
       kLoggedIn},
  };
  for (const auto& c : cases) Check(c);
}

// A server may report a failed token in a further "+" challenge instead of -ERR. The session has
// to answer it before the server gives its refusal; the answer "AQ==" is the base64 of the single
// byte 0x01.
TEST(AuthLogin, AnErrorChallengeIsAnsweredAndTheRefusalShown) {
  const std::string xoauth2 =
      B64("user=u\x01"
          "auth=Bearer tok\x01\x01");
  const std::string status = B64(R"({"status":"401","schemes":"bearer","scope":"mail"})");
  const std::string token(3072, 't');
  const std::string long_b64 =
      B64("user=u\x01"
          "auth=Bearer " +
          token + "\x01\x01");
  // In the two-step case the first "+ " asks for the response and the second is the error
  // challenge, so the token must not be sent again. The code in brackets picks the explanation:
  // [AUTH] blames the credentials, [SYS/TEMP] asks to try later, and none gives the general text.
  // An echoed password shows as ****.
  std::vector<LoginCase> cases = {
      {"challenge after the initial response",
       AuthMethod::kXoauth2,
       "tok",
       Join({Reply("AUTH XOAUTH2 " + xoauth2, "+ " + status),
             Reply("AQ==", "-ERR [AUTH] Invalid credentials"), test::Silent(1s)}),
       {"AUTH XOAUTH2 " + xoauth2, "AQ=="},
       Refused("The server refused these credentials.", "[AUTH] Invalid credentials")},
      {"challenge after the two-step response",
       AuthMethod::kXoauth2,
       token,
       Join({Reply("AUTH XOAUTH2", "+ "), Reply(long_b64, "+ " + status),
             Reply("AQ==", "-ERR nope"), test::Silent(1s)}),
       {"AUTH XOAUTH2", long_b64, "AQ=="},
       Refused("This is caused by a wrong password or token.", "nope")},
      {"plain refused, the password echoed",
       AuthMethod::kPlain,
       "hunter22",
       Join({Reply("AUTH PLAIN " + B64(std::string("\0u\0hunter22", 11)),
                   "-ERR [SYS/TEMP] busy, hunter22 later"),
             test::Silent(1s)}),
       {"AUTH PLAIN " + B64(std::string("\0u\0hunter22", 11))},
       Refused("The server asks to try again later.", "[SYS/TEMP] busy, **** later")},
  };
  for (const auto& c : cases) Check(c);
}

TEST(AuthLogin, UserAndPassRefusalsShowTheServersWords) {
  std::vector<LoginCase> cases = {
      {"[AUTH] on PASS",
       AuthMethod::kUser,
       "hunter22",
       Join({Reply("USER u", "+OK"),
             Reply("PASS hunter22", "-ERR [AUTH] Application-specific password required"),
             test::Silent(1s)}),
       {"USER u", "PASS hunter22"},
       {{13, 1, "BAD Password."},
        {15, 1, "The server refused these credentials."},
        {16, 1, "The server said: [AUTH] Application-specific password required"}}},
      {"[IN-USE] on PASS",
       AuthMethod::kUser,
       "pw",
       Join({Reply("USER u", "+OK"), Reply("PASS pw", "-ERR [IN-USE] locked"), test::Silent(1s)}),
       {"USER u", "PASS pw"},
       {{15, 1, "The server asks to try again later."},
        {16, 1, "The server said: [IN-USE] locked"}}},
      {"colour codes, control bytes and an echoed password",
       AuthMethod::kUser,
       "hunter22",
       Join({Reply("USER u", "+OK"),
             Reply("PASS hunter22", std::string("-ERR |12no\x07\x1b[2J\xff hunter22")),
             test::Silent(1s)}),
       {"USER u", "PASS hunter22"},
       {{15, 1, "This is caused by mistyping your password."},
        {16, 1, "The server said: |12no??[2J? ****"}}},
      {"plain -ERR on USER: today's explanation, then the words",
       AuthMethod::kUser,
       "pw",
       Join({Reply("USER u", "-ERR who?"), test::Silent(1s)}),
       {"USER u"},
       {{14, 1, "This is caused by mistyping your name.  Or"},
        {15, 1, "not having an account on the POP3 server in question"},
        {16, 1, "The server said: who?"}}},
  };
  for (const auto& c : cases) Check(c);
}

}  // namespace
}  // namespace nimbel::retrieval
