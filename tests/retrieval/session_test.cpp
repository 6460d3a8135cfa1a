// The whole dialogue in-process: a scripted server, a screen model, a scratch mailbox.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "console/screen_model.h"
#include "present/screen.h"
#include "present/session.h"
#include "support/progress_screen.h"
#include "support/scripted_server.h"
#include "support/session_settings.h"
#include "support/temp_dir.h"

namespace nimbel::retrieval {
namespace {

using namespace std::chrono_literals;
using namespace present;
using test::Scenario;

// Every run starts with these bytes in mail.txt. The expected mailboxes of the retrieving cases do
// not contain them, so a retrieved first message replaces the old file; a case whose mailbox is
// nullopt must find them unchanged.
constexpr char kOldMailbox[] = "old mail\r\n.\r\n";

using test::ScreenText;

// The cases fill these fields by position, so their order matters: a case that sets idle_limit has
// to spell out deleteafter and password before it. A new field belongs at the end with a default,
// or the existing cases shift.
struct SessionCase {
  std::string name;
  Scenario script;
  std::vector<std::string> commands;   // what the server must have received, in order
  std::optional<std::string> mailbox;  // the file afterwards; nullopt: left as it was
  std::vector<ScreenText> screen;
  bool deleteafter = false;
  std::string password = "p";
  // Handed to the Session as its limit. The silent-server case lowers it to 300ms, well inside the
  // 3s its script stays quiet, so the session gives up first and the test stays short.
  std::chrono::milliseconds idle_limit = 5s;
};

struct Outcome {
  SessionResult result;
  test::Transcript transcript;
  std::string mailbox;
  console::ScreenModel screen;
};

using test::TestSettings;

Outcome RunCase(const SessionCase& c) {
  test::TempDir dir;
  EXPECT_TRUE(test::WriteFile(dir / "mail.txt", kOldMailbox));
  test::ScriptedServer server(c.script);
  Options settings = TestSettings(server.port(), dir);
  settings.deleteafter = c.deleteafter;
  settings.password = c.password;
  Outcome out;
  Session session{settings, out.screen, c.idle_limit};
  out.result = RunSession(session);
  out.transcript = server.Finish(10s);
  out.mailbox = test::ReadFile(dir / "mail.txt");
  return out;
}

// These are EXPECTs, not ASSERTs, so one run shows every difference of a case: commands, file and
// screen. A refusal by the server is no `failure` here; even the refused cases must leave
// result.failure empty and tell the user on the screen alone.
void Check(const SessionCase& c) {
  SCOPED_TRACE(c.name);
  const Outcome out = RunCase(c);
  EXPECT_FALSE(out.transcript.failed) << out.transcript.failure;
  // The streamed message is evaluated only when the expectation fails, which is just when
  // `failure` holds a value to dereference.
  EXPECT_FALSE(out.result.failure) << out.result.failure->place;
  EXPECT_EQ(out.transcript.commands, c.commands);
  EXPECT_EQ(out.mailbox, c.mailbox.value_or(kOldMailbox));
  test::ExpectScreenTexts(out.screen, c.screen);
}

// The dialogue up to the accepted password. It matches kLogin and the default password "p"; a case
// with another password has to script its own login.
Scenario Open() { return test::Join({test::Greeting(), test::Login("u", "p")}); }
Scenario OpenWithStat(std::string_view stat_reply) {
  return test::Join({Open(), test::Reply("STAT", stat_reply)});
}

// The commands each fully logged-in dialogue begins with. Commands() copies them and appends the
// rest, so a case lists only what follows the login.
const std::vector<std::string> kLogin = {"USER u", "PASS p"};
std::vector<std::string> Commands(std::initializer_list<std::string> more) {
  std::vector<std::string> all = kLogin;
  all.insert(all.end(), more);
  return all;
}

// The count is the word right after "+OK ". "03" is shown as it came but fetches three messages;
// with two blanks, as in "+OK  2 320", that word is empty and counts as no mail, yet QUIT is still
// sent. "-1" is neither zero nor a number of messages to fetch: no RETR, no result text and no
// QUIT.
TEST(RunSession, CountsAndRetrievesAsTheServerSays) {
  // The mailbox strings pin the stored form: lines go in as received, so "..dot" keeps both dots,
  // and each message keeps its closing "." line as the separator. With deleteafter set, DELE n
  // follows RETR n before the next RETR, so a message is stored before the server is told to drop
  // it.
  const std::vector<SessionCase> cases = {
      {"no mail",
       test::Join({OpenWithStat("+OK 0 0"), test::Quit()}),
       Commands({"STAT", "QUIT"}),
       std::nullopt,
       {{kCountRow, kResultColumn, "NO new mail!"}, {kConnectRow, kResultColumn, "Connected!"}}},
      {"two messages",
       test::Join({OpenWithStat("+OK 2 320"), test::Retr(1, {"a1", "a2"}), test::Retr(2, {"b1"}),
                   test::Quit()}),
       Commands({"STAT", "RETR 1", "RETR 2", "QUIT"}),
       "a1\r\na2\r\n.\r\nb1\r\n.\r\n",
       {{kCountRow, kResultColumn, "2 New messages!"},
        {kMessageRow, kResultColumn, "Getting Message  2"}}},
      {"two messages deleted",
       test::Join({OpenWithStat("+OK 2 320"), test::Retr(1, {"a"}), test::Dele(1),
                   test::Retr(2, {"b"}), test::Dele(2), test::Quit()}),
       Commands({"STAT", "RETR 1", "DELE 1", "RETR 2", "DELE 2", "QUIT"}),
       "a\r\n.\r\nb\r\n.\r\n",
       {},
       true},
      {"count word with a leading zero",
       test::Join({OpenWithStat("+OK 03 9"), test::Retr(1, {"x"}), test::Retr(2, {"y"}),
                   test::Retr(3, {"z"}), test::Quit()}),
       Commands({"STAT", "RETR 1", "RETR 2", "RETR 3", "QUIT"}),
       "x\r\n.\r\ny\r\n.\r\nz\r\n.\r\n",
       {{kCountRow, kResultColumn, "03 New messages!"}}},
      {"two blanks before the count",
       test::Join({OpenWithStat("+OK  2 320"), test::Quit()}),
       Commands({"STAT", "QUIT"}),
       std::nullopt,
       {{kCountRow, kResultColumn, "NO new mail!"}}},
      {"count without a size",
       test::Join({OpenWithStat("+OK 1"), test::Retr(1, {"m"}), test::Quit()}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       "m\r\n.\r\n",
       {{kCountRow, kResultColumn, "1 New messages!"}}},
      {"negative STAT reply",
       test::Join({OpenWithStat("-ERR no"), test::Quit()}),
       Commands({"STAT", "QUIT"}),
       std::nullopt,
       {{kCountRow, kResultColumn, "NO new mail!"}, {kMessageRow, 1, "The server said: no"}}},
      {"count of -1: nothing fetched, nothing said, no QUIT",
       test::Join({OpenWithStat("+OK -1 0"), test::Silent(1s)}),
       Commands({"STAT"}),
       std::nullopt,
       {{kCountRow, kStepColumn, "Checking for mail... "},
        {kCountRow, kResultColumn, std::string(31, ' ')},
        {kMessageRow, 1, std::string(80, ' ')}}},
      {"byte-stuffed and empty lines",
       test::Join({OpenWithStat("+OK 1 9"), test::Retr(1, {"..dot", "", "x"}), test::Quit()}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       "..dot\r\n\r\nx\r\n.\r\n",
       {}},
      {"end line split across segments",
       test::Join({OpenWithStat("+OK 1 9"), test::Reply("RETR 1", "+OK"),
                   test::Send({"m\r\n.", 100ms, "\r\n"}), test::Quit()}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       "m\r\n.\r\n",
       {}},
  };
  // Each case gets its own directory, server and screen from RunCase, so cases can be added or
  // reordered freely.
  for (const auto& c : cases) Check(c);
}

// A refused USER, PASS, RETR or DELE ends the dialogue without a QUIT, as the command lists show.
// The old mailbox survives until the first message is accepted: a refused RETR 1 leaves it alone,
// while a refused RETR 2 leaves message 1 as the whole file. A refused DELE 1 comes after the
// store, so that message is in the file too.
TEST(RunSession, ShowsEachFailureWhereItsStepStands) {
  // A closed connection is not handled like a refusal everywhere. Before the STAT reply it counts
  // as no mail, and QUIT is still sent. In the middle of message 1 the file keeps "part" without
  // an added line end, and the session goes on to RETR 2, which then fails. HalfClose lets the
  // server still record these later commands. A refused QUIT is reported from row 14 when there
  // was no mail, but from row 1 after mail.
  const std::vector<SessionCase> cases = {
      {"user name refused",
       test::Join({test::Greeting(), test::Reply("USER u", "-ERR who?"), test::Silent(1s)}),
       {"USER u"},
       std::nullopt,
       {{kUserRow, kStepColumn, "Sending username... "},
        {12, 1, "BAD username."},
        {14, 1, "This is caused by mistyping your name.  Or"},
        {15, 1, "not having an account on the POP3 server in question"},
        {16, 1, "The server said: who?"}}},
      {"password refused",
       test::Join({test::Greeting(), test::Reply("USER u", "+OK"), test::Reply("PASS p", "-ERR no"),
                   test::Silent(1s)}),
       kLogin,
       std::nullopt,
       {{kUserRow, kResultColumn, "Accepted!"},
        {13, 1, "BAD Password."},
        {15, 1, "This is caused by mistyping your password."},
        {16, 1, "The server said: no"}}},
      {"RETR 1 refused: the old mailbox stays",
       test::Join({OpenWithStat("+OK 2 9"), test::Reply("RETR 1", "-ERR gone"), test::Silent(1s)}),
       Commands({"STAT", "RETR 1"}),
       std::nullopt,
       {{1, 1, "Message doesn't exist."}}},
      {"closed right after STAT: the old mailbox stays",
       test::Join({OpenWithStat("+OK 2 9"), test::HalfClose()}),
       Commands({"STAT", "RETR 1"}),
       std::nullopt,
       {{1, 1, "Message doesn't exist."}}},
      {"RETR 2 refused",
       test::Join({OpenWithStat("+OK 2 9"), test::Retr(1, {"one"}),
                   test::Reply("RETR 2", "-ERR gone"), test::Silent(1s)}),
       Commands({"STAT", "RETR 1", "RETR 2"}),
       "one\r\n.\r\n",
       {{1, 1, "Message doesn't exist."},
        {2, 1, "      "},
        {3, 1, "This is caused by a server error"},
        {4, 1, "The server said: gone"}}},
      {"DELE refused",
       test::Join({OpenWithStat("+OK 2 9"), test::Retr(1, {"one"}),
                   test::Reply("DELE 1", "-ERR locked"), test::Silent(1s)}),
       Commands({"STAT", "RETR 1", "DELE 1"}),
       "one\r\n.\r\n",
       {{16, 1, "Problem deleting message."},
        {18, 1, "This is caused by a server error"},
        {19, 1, "The server said: locked"}},
       true},
      {"QUIT refused after no mail",
       test::Join({OpenWithStat("+OK 0 0"), test::Reply("QUIT", "-ERR")}),
       Commands({"STAT", "QUIT"}),
       std::nullopt,
       {{14, 1, "Unable to logoff server."},
        {16, 1, "This is one of those errors that doesn't"},
        {17, 1, "mean much.  You can safly ignore it. ;) "},
        {18, 1, std::string(80, ' ')}}},  // a bare "-ERR" says nothing more
      {"QUIT refused after mail",
       test::Join({OpenWithStat("+OK 1 9"), test::Retr(1, {"one"}), test::Reply("QUIT", "-ERR")}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       "one\r\n.\r\n",
       {{1, 1, "Unable to logoff server."}, {3, 1, "This is one of those errors"}}},
      {"server closes in the middle of a message",
       test::Join({OpenWithStat("+OK 2 9"), test::Reply("RETR 1", "+OK"),
                   test::Send({"line 1\r\nline 2\r\npart"}), test::HalfClose()}),
       Commands({"STAT", "RETR 1", "RETR 2"}),
       "line 1\r\nline 2\r\npart",
       {{1, 1, "Message doesn't exist."}}},
      {"server closes before the STAT reply",
       test::Join({Open(), test::Expect("STAT"), test::HalfClose()}),
       Commands({"STAT", "QUIT"}),
       std::nullopt,
       {{kCountRow, kResultColumn, "NO new mail!"}, {14, 1, "Unable to logoff server."}}},
  };
  for (const auto& c : cases) Check(c);
}

// Here the bytes matter, not the dialogue: long lines, a zero byte and a line end cut in two must
// reach the file unchanged. When the server falls silent after "one\r\n", the 300ms limit ends the
// message with what has come, and the session still tries QUIT.
TEST(RunSession, DeliversAwkwardLinesExactly) {
  const std::string long_line(10'000, 'L');
  // A line of 4097 characters. If it is received in pieces of 4096, the last piece is a lone ".",
  // which must not be taken for the end line because it does not start a line.
  const std::string piece_then_dot = std::string(4096, 'x') + ".";
  // Strings with a zero byte are built with an explicit length, as the literal would otherwise
  // stop at that byte. The expected file has 8 bytes: "a", zero, "b", CR, LF, ".", CR, LF. The
  // 100ms pause makes CR arrive before its LF, so the session meets a line end that is only half
  // there.
  const std::vector<SessionCase> cases = {
      {"10,000-character line",
       test::Join({OpenWithStat("+OK 1 9"), test::Retr(1, {long_line, "end"}), test::Quit()}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       long_line + "\r\nend\r\n.\r\n",
       {}},
      {"a dot after 4096 characters is no end line",
       test::Join({OpenWithStat("+OK 1 9"), test::Retr(1, {piece_then_dot}), test::Quit()}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       piece_then_dot + "\r\n.\r\n",
       {}},
      {"zero byte inside a line",
       test::Join({OpenWithStat("+OK 1 9"), test::Retr(1, {std::string("a\0b", 3)}), test::Quit()}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       std::string("a\0b\r\n.\r\n", 8),
       {}},
      {"CR LF split between segments",
       test::Join({OpenWithStat("+OK 1 9"), test::Reply("RETR 1", "+OK"),
                   test::Send({"one\r", 100ms, "\ntwo\r\n.\r\n"}), test::Quit()}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       "one\r\ntwo\r\n.\r\n",
       {}},
      {"silent server in the middle of a message",
       test::Join({OpenWithStat("+OK 1 9"), test::Reply("RETR 1", "+OK"), test::Send({"one\r\n"}),
                   test::Silent(3s)}),
       Commands({"STAT", "RETR 1", "QUIT"}),
       "one\r\n",
       {{1, 1, "Unable to logoff server."}},
       false,
       "p",
       300ms},
      {"password too long for one text is sent whole",
       test::Join({test::Greeting(), test::Login("u", std::string(300, 'p')),
                   test::Reply("STAT", "+OK 0 0"), test::Quit()}),
       {"USER u", "PASS " + std::string(300, 'p'), "STAT", "QUIT"},
       std::nullopt,
       {},
       false,
       std::string(300, 'p')},
  };
  for (const auto& c : cases) Check(c);
}

TEST(RunSession, ReportsHostAndConnectionFailures) {
  test::TempDir dir;
  ASSERT_TRUE(test::WriteFile(dir / "mail.txt", kOldMailbox));
  test::Fd probe = test::ListenLoopback(0);
  const std::uint16_t unused_port = test::LocalPort(probe.get());
  probe.reset();  // nothing listens there now: the connection is refused at once
  const std::vector<std::tuple<std::string, std::vector<ScreenText>>> cases = {
      {"127.0.0.1",
       {{1, 1, "NimBel  ver: 1.0 by: Tamsworth"},
        {kConnectRow, kStepColumn, "Connecting to 127.0.0.1..."},
        {11, 1, "Can NOT connect."},
        {12, 1, "This error is caused by your POP3 server being down or"},
        {14, 1, "BBS's internet connection dropped."}}},
      {"no-such-host.invalid",
       {{3, 1, "Attempting to resolve pop3 host..."},
        {4, 1, "     "},
        {5, 1, "ERROR! Can't resolve pop3 host!"}}},
  };
  for (const auto& [host, screen_texts] : cases) {
    SCOPED_TRACE(host);
    Options settings = TestSettings(unused_port, dir);
    settings.popserver = host;
    console::ScreenModel screen;
    Session session{settings, screen, 1s};
    EXPECT_FALSE(RunSession(session).failure);
    test::ExpectScreenTexts(screen, screen_texts);
  }
  EXPECT_EQ(test::ReadFile(dir / "mail.txt"), kOldMailbox);
}

// A mailbox file that cannot be made or written stops the dialogue at once: no further
// command (no QUIT, so the server keeps every message), and the failure for the report.
TEST(RunSession, StopsAtAMailboxFailureAndHandsItUp) {
  struct Case {
    const char* name;
    std::string path;  // "" for a file in a missing directory
    std::vector<std::string> commands;
    int code;
    std::string place;
  };
  const std::vector<Case> cases = {
      {"missing directory", "", Commands({"STAT", "RETR 1"}), 3, "creating "},
      {"a device", "/dev/full", Commands({"STAT", "RETR 1"}), 5, "creating /dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = c.path.empty() ? (dir / "none" / "mail.txt").string() : c.path;
    test::ScriptedServer server(
        test::Join({OpenWithStat("+OK 2 9"), test::Retr(1, {"one"}), test::Silent(1s)}));
    Options settings = TestSettings(server.port(), dir);
    settings.thefile = path;
    console::ScreenModel screen;
    Session session{settings, screen, 5s};
    const SessionResult result = RunSession(session);
    EXPECT_EQ(server.Finish(10s).commands, c.commands);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->code, c.code);
    EXPECT_TRUE(result.failure->place.starts_with(c.place)) << result.failure->place;
    test::ExpectScreenTexts(screen, {{kCountRow, kResultColumn, "2 New messages!"}});
  }
}

TEST(RunSession, PaintsTheProgressScreenInItsColours) {
  // This case goes through RunCase, not Check, so its empty commands, mailbox and screen are
  // placeholders that nothing compares.
  const SessionCase c{"colours",
                      test::Join({OpenWithStat("+OK 2 9"), test::Retr(1, {"a"}),
                                  test::Retr(2, {"b"}), test::Quit()}),
                      {},
                      std::nullopt,
                      {}};
  const Outcome out = RunCase(c);
  const auto& screen = out.screen;
  test::ExpectScreenTexts(screen, test::kTwoMessageScreen);
  EXPECT_EQ(screen.cell(1, 1).attr.fg, 12);
  EXPECT_EQ(screen.cell(2, 1).attr.fg, 4);
  // cell() takes the column first, while a ScreenText gives the row first. "Connecting to " has 14
  // characters, so the host name starts at kStepColumn + 14.
  EXPECT_EQ(screen.cell(kStepColumn + 14, kConnectRow).attr.fg, 11);  // the host name
  EXPECT_EQ(screen.cell(kResultColumn, kCountRow).attr.fg, 14);       // the count
  // In "2 New messages!" the count is at offset 0 and the "N" at offset 2, which has its own
  // colour.
  EXPECT_EQ(screen.cell(kResultColumn + 2, kCountRow).attr.fg, 15);
  // "Getting Message" and two blanks take 17 characters, so the number stands at offset 17.
  EXPECT_EQ(screen.cell(kResultColumn + 17, kMessageRow).attr.fg, 11);  // the message number
  EXPECT_EQ(screen.cursor(), (console::CursorPosition{1, 15}));
}

}  // namespace
}  // namespace nimbel::retrieval
