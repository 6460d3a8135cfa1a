// `nimbel check`: the report of the built program against scripted servers and a private
// Dovecot, its exit codes, and that it fetches, deletes and writes nothing.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/address_support.h"
#include "support/certificates.h"
#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/fetch_run.h"
#include "support/process.h"
#include "support/pty_screen.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// RunCheck puts this text in place before the program starts, and ExpectUntouched compares the
// file with it byte for byte. Both sides use this one constant, so a changed text needs no other
// edit.
constexpr char kOldMailbox[] = "From old\r\nkept as it was\r\n";
// Files a run would touch; a check leaves every one as it was, or absent.
constexpr char kRunFiles[] = "semaphore flag\nlogfile nimbel.log\n";

// One finished check together with the directory it ran in. The directory belongs to the result,
// so the tests can still look at the files after the program has ended, for as long as they keep
// the result.
struct CheckRun {
  TempDir dir;
  ProcessResult process;
  std::vector<std::string> lines;  // the report, each time written "T ms"
  // Compares whole lines, not parts: "UIDL: works" does not match a longer line that starts the
  // same way. Times must be given as "T ms", the form ReportLines leaves in `lines`.
  bool Says(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The value of the first line "label: value"; "" when there is none.
  std::string ValueOf(const std::string& label) const {
    for (const auto& line : lines) {
      // The label has to stand at the start and be followed by ": ", so asking for "TLS" passes
      // over "STLS: +OK". The 2 skips that colon and space: "Count" on "Count: 2 messages, 320
      // octets" gives "2 messages, 320 octets".
      if (line.starts_with(label + ": ")) return line.substr(label.size() + 2);
    }
    // A missing line and a line with an empty value look the same to the caller.
    return "";
  }
  // The raw output with its real times, for failure messages and for searches that must see
  // everything the program printed.
  std::string Report() const { return process.out; }
};

// Cuts the output at each CR LF and replaces the times, which differ from run to run, so that
// whole reports can be compared for equality.
std::vector<std::string> ReportLines(const std::string& out) {
  // Takes digits, a point and exactly one decimal, so "connected in 12.3 ms" becomes "connected in
  // T ms". A time printed in another form would stay in the line and fail the exact comparisons.
  static const std::regex kTime("[0-9]+\\.[0-9] ms");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text that ends in CR LF becomes a line; a last piece without it is dropped. The step of 2
  // passes both end characters, and two ends in a row give an empty line.
  for (std::size_t end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(std::regex_replace(out.substr(start, end - start), kTime, "T ms"));
  }
  return lines;
}

// `nimbel check` in a scratch directory holding nimbel.cfg, an old mailbox and, when given, the
// state file nimbel.uid.
std::unique_ptr<CheckRun> RunCheck(const FetchConfig& config, const std::string& state = "") {
  auto run = std::make_unique<CheckRun>();
  EXPECT_TRUE(WriteConfig(run->dir.path(), config));
  EXPECT_TRUE(WriteFile(run->dir / "mail.txt", kOldMailbox));
  // With an empty `state` the first half is already true, so no file is written and the program
  // finds none, which differs from finding an empty one.
  EXPECT_TRUE(state.empty() || WriteFile(run->dir / "nimbel.uid", state));
  // The scratch directory is the working directory, so relative names such as "flag" and
  // "nimbel.log" in the config land there, where ExpectUntouched looks for them.
  run->process = RunProcess(NIMBEL_BINARY, {"check"}, {.directory = run->dir.path()});
  run->lines = ReportLines(run->process.out);
  return run;
}

// The mailbox and the state file (`state`; "": none) as they were; no semaphore or log made.
void ExpectUntouched(const CheckRun& run, const std::string& state = "") {
  EXPECT_EQ(ReadFile(run.dir / "mail.txt"), kOldMailbox);
  // These are the names kRunFiles sets; change them together. Their absence says something only
  // for a config that includes kRunFiles.
  for (const char* name : {"flag", "nimbel.log"}) EXPECT_FALSE(fs::exists(run.dir / name)) << name;
  if (state.empty()) {
    EXPECT_FALSE(fs::exists(run.dir / "nimbel.uid"));
  } else {
    EXPECT_EQ(ReadFile(run.dir / "nimbel.uid"), state);
  }
}

// What the scripted server saw: no RETR or DELE, and QUIT last when the connection lived.
void ExpectNothingFetched(const Transcript& t, bool quit) {
  for (const auto& command : t.commands) {
    // Tests the start of the command, since the message number follows it, as in "RETR 1".
    EXPECT_FALSE(command.starts_with("RETR") || command.starts_with("DELE")) << command;
  }
  if (quit) {
    // The assertion leaves this function when the list is empty, so back() below is not reached
    // without an element.
    ASSERT_FALSE(t.commands.empty());
    EXPECT_EQ(t.commands.back(), "QUIT");
  }
}

// The scripts build on each other: Opening, then LoggedIn, then Counted. CAPA stands in both of
// the first two because the program asks for it again after the login.
Scenario Opening() { return Join({Greeting("+OK ready"), Reply("CAPA", "-ERR unknown")}); }
Scenario LoggedIn() {
  return Join({Opening(), Login("nimbel", "secret"), Reply("CAPA", "-ERR unknown")});
}
// Two ids, a and b, to agree with the two messages that Counted announces in its STAT reply. The
// lone dot ends the list.
Scenario Ids() { return Join({Reply("UIDL", "+OK"), Send({"1 a\r\n2 b\r\n.\r\n"})}); }
// The NOOP reply is there for the report's "Round trip" line, which the program measures after
// STAT.
Scenario Counted() { return Join({LoggedIn(), Stat(2, 320), Reply("NOOP", "+OK")}); }

// Compares the complete report in order, so a line that is added, lost or moved fails here, while
// the table of cases below looks only for chosen lines.
TEST(Check, ReportsEveryStepOfAPlainServerWithoutCapa) {
  ScriptedServer server(Join({Counted(), Ids(), Quit()}));
  const auto run = RunCheck({.port = server.port(), .more = kRunFiles});
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> expected = {
      "Check: 127.0.0.1 port " + port + ", tls plain, auth user",
      "Look-up: T ms",
      "Address: 127.0.0.1",
      "Attempt: 127.0.0.1 connected in T ms",
      "Connected: 127.0.0.1 port " + port,
      "Greeting: +OK ready",
      "CAPA after the greeting: none (-ERR unknown)",
      "Login: nimbel (auth user)",
      "USER: +OK send PASS",
      "PASS: +OK logged in",
      "CAPA after the login: none (-ERR unknown)",
      "STAT: +OK 2 320",
      "Round trip: T ms (NOOP)",
      "Count: 2 messages, 320 octets",
      "UIDL: works",
      "QUIT: +OK bye",
      "Pipelining: not known (no CAPA list)",
      "Time: T ms",
      "Result: every step worked",
  };
  EXPECT_EQ(run->lines, expected) << run->Report();
  EXPECT_EQ(run->process.exit_code, 0) << run->process.err;
  // The login lines name the user, but the password from the config must not turn up anywhere, so
  // the raw output is searched instead of single lines.
  EXPECT_EQ(run->Report().find("secret"), std::string::npos);
  ExpectNothingFetched(server.Finish(10s), true);
  ExpectUntouched(*run);
}

// One row of the table: what the server plays, and the exit code and lines the check must give.
// The last three members have defaults, but rows are filled by position, so a row with a `state`
// must also write out `more` and `quit`.
struct CheckCase {
  const char* name;
  Scenario script;
  int code;  // whatever `exitcodes` says (none of these sets it)
  std::vector<std::string> says;
  std::string more = "";
  bool quit = true;
  std::string state = "";  // nimbel.uid before the check, PORT standing for the server's port
};

std::vector<CheckCase> Cases() {
  // The login gets as far as PASS and is refused there, with the refusal's text expected back in
  // the report.
  const Scenario refused_pass =
      Join({Opening(), Reply("USER nimbel", "+OK"), Reply("PASS secret", "-ERR [AUTH] no")});
  // The codes follow the step that failed: 13 for STLS, 14 for the login, 15 for STAT or a UIDL
  // that onlynew needs, 16 for QUIT. In the state file row the server lists a and b while the file
  // knows a and gone: only b is new, hence "1 new", and the file must still hold gone afterwards.
  return {
      {"login refused",
       Join({refused_pass, Quit()}),
       14,
       {"PASS: refused: -ERR [AUTH] no", "Result: PASS failed (exit code 14)"}},
      {"user refused",
       Join({Opening(), Reply("USER nimbel", "-ERR who?"), Quit()}),
       14,
       {"USER: refused: -ERR who?"}},
      {"STLS refused",
       Join({Opening(), Reply("STLS", "-ERR not here"), Quit()}),
       13,
       {"STLS: refused: -ERR not here", "Result: STLS failed (exit code 13)"},
       "tls starttls\n"},
      {"STAT refused",
       Join({LoggedIn(), Reply("STAT", "-ERR busy"), Quit()}),
       15,
       {"STAT: refused: -ERR busy"}},
      {"QUIT refused",
       Join({Counted(), Ids(), Reply("QUIT", "-ERR later")}),
       16,
       {"QUIT: refused: -ERR later"}},
      {"UIDL refused without onlynew: no failure",
       Join({Counted(), Reply("UIDL", "-ERR no ids"), Quit()}),
       0,
       {"UIDL: does not work: -ERR no ids", "Result: every step worked"}},
      {"UIDL refused with onlynew",
       Join({Counted(), Reply("UIDL", "-ERR no ids"), Quit()}),
       15,
       {"UIDL: refused: -ERR no ids"},
       "onlynew yes\n"},
      {"onlynew counts the new without a state file, and makes none",
       Join({Counted(), Ids(), Quit()}),
       0,
       {"Count: 2 messages, 320 octets, 2 new", "UIDL: works"},
       "onlynew yes\n"},
      {"onlynew counts against the state file, and leaves it as it was",
       Join({Counted(), Ids(), Quit()}),
       0,
       {"Count: 2 messages, 320 octets, 1 new"},
       "onlynew yes\n",
       true,
       "nimbel-uid 1 127.0.0.1 PORT nimbel\na\ngone\n"},
      {"empty mailbox",
       Join({LoggedIn(), Stat(0, 0), Reply("NOOP", "+OK"), Reply("UIDL", "+OK"), Send({".\r\n"}),
             Quit()}),
       0,
       {"Count: 0 messages, 0 octets", "UIDL: works"}},
      {"SASL mechanism not offered",
       Join({Greeting("+OK ready"), Reply("CAPA", "+OK"), Send({"SASL XOAUTH2\r\nUSER\r\n.\r\n"}),
             Quit()}),
       14,
       {"CAPA after the greeting: SASL XOAUTH2", "Login: nimbel (auth plain)",
        "AUTH PLAIN: not offered; the server offers XOAUTH2", "Pipelining: not offered"},
       "auth plain\n"},
      {"closed after the greeting: no QUIT",
       Join({Greeting("+OK ready"), Close()}),
       14,
       {"USER: no reply, the connection closed"},
       "",
       false},
  };
}

TEST(Check, EachFailingStepHasItsLineAndExitCodeAndNothingIsFetched) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    // The port is known only once the server is up, so the table writes PORT and it is filled in
    // here. An empty state stays empty and still means no file.
    const std::string state =
        std::regex_replace(c.state, std::regex("PORT"), std::to_string(server.port()));
    // kRunFiles is joined straight on, so every `more` in the table has to end with a newline.
    const auto run = RunCheck({.port = server.port(), .more = c.more + kRunFiles}, state);
    EXPECT_EQ(run->process.exit_code, c.code) << run->Report() << run->process.err;
    for (const auto& line : c.says) EXPECT_TRUE(run->Says(line)) << line << "\n" << run->Report();
    const Transcript t = server.Finish(10s);
    // A step the script did not expect shows up here, even when the report and the exit code
    // looked right.
    EXPECT_FALSE(t.failed) << t.failure;
    ExpectNothingFetched(t, c.quit);
    ExpectUntouched(*run, state);
  }
}

// A loopback port that nothing listens on.
std::uint16_t ClosedPort() {
  // Port 0 lets the system choose a free port. The listener closes when the function returns,
  // which leaves a number that was free a moment ago; nothing reserves it after that.
  const test::Fd listener = ListenLoopback(0);
  return LocalPort(listener.get());
}

TEST(Check, TakesTheRunLockAndSaysWhenNoServerAnswers) {
  TempDir held;
  const test::Fd lock(::open((held / "mail.txt.lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(lock.valid());
  // An flock lock belongs to the opened file, so the program, which opens the same name for
  // itself, meets it as held by another. `lock` has to stay open until that check has ended.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  // The config names the mailbox by its full path, so the check looks for the lock in `held` and
  // not in its own scratch directory. No server is started for it: 17 has to come from the lock.
  const FetchConfig locked{.thefile = (held / "mail.txt").string()};
  EXPECT_EQ(RunCheck(locked)->process.exit_code, 17);

  const auto run = RunCheck({.port = ClosedPort()});
  EXPECT_EQ(run->process.exit_code, 12) << run->Report();
  EXPECT_TRUE(run->Says("Attempt: 127.0.0.1 failed after T ms")) << run->Report();
  EXPECT_TRUE(run->Says("Connect: no address answered")) << run->Report();
}

// On a terminal each label is grey, each value white, and a failure light red.
TEST(Check, PaintsTheReportInTheProgramsColoursOnATerminal) {
  ScriptedServer server(Join(
      {Opening(), Reply("USER nimbel", "+OK"), Reply("PASS secret", "-ERR [AUTH] no"), Quit()}));
  TempDir dir;
  ASSERT_TRUE(WriteConfig(dir.path(), {.port = server.port()}));
  const PtyRun run = RunInPty(NIMBEL_BINARY, {"check"}, {.working_directory = dir.path().string()});
  if (!run.started) GTEST_SKIP() << "no pseudo-terminal: " << run.error;
  server.Finish(10s);
  EXPECT_EQ(run.exit_code, 14);
  const Screen& s = run.screen;
  // Screen rows count from 1, so 0 can stand for "not found".
  int greeting = 0, refused = 0;
  for (int row = 1; row <= s.rows; ++row) {
    if (s.RowText(row).starts_with("Greeting: +OK ready")) greeting = row;
    if (s.RowText(row).starts_with("PASS: refused: -ERR [AUTH] no")) refused = row;
  }
  ASSERT_NE(greeting, 0) << run.output;
  ASSERT_NE(refused, 0) << run.output;
  EXPECT_EQ(s.cell(1, greeting).fg, 7);
  // Columns count from 1 too: "Greeting: " takes 10 of them, so its value starts in column 11. In
  // the same way "PASS: " takes 6 and the refusal starts in column 7.
  EXPECT_EQ(s.cell(11, greeting).fg, 15);
  EXPECT_EQ(s.cell(1, refused).fg, 7);
  EXPECT_EQ(s.cell(7, refused).fg, 12);
  EXPECT_TRUE(s.pen.IsDefault()) << "attributes not reset at exit";
}

// The name's first address (IPv6 sorts first) never answers: the report shows it given up
// once the second, tried 250 ms later, connected.
TEST(Check, ShowsEachAddressOfTheNameAndWhichConnected) {
  // This comes before the server is made, since a listener opened earlier would sit on the old
  // namespace's loopback, out of the program's reach. The move holds for the rest of this process,
  // so tests that run after this one in it stay in the new namespace too.
  if (const std::string why = EnterNetworkNamespace(); !why.empty()) GTEST_SKIP() << why;
  if (!AddSilentAddresses()) GTEST_SKIP() << "no veth pair here";
  ScriptedServer server(Join({Counted(), Ids(), Quit()}));
  TempDir dir;
  ASSERT_TRUE(WriteConfig(dir.path(), {.port = server.port(), .more = "popserver late.test\n"}));
  // The deadline is written out, though it equals the default, because the arguments come after
  // it. The empty resolv_conf keeps the system's file.
  ChildProcess child =
      StartNimbel(dir, {.hosts = "2001:db8::2 late.test\n127.0.0.1 late.test\n", .resolv_conf = ""},
                  30s, {"check"});
  const ProcessResult process = WaitProcess(child);
  const std::vector<std::string> lines = ReportLines(process.out);
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> expected = {
      "Address: 2001:db8::2", "Address: 127.0.0.1", "Attempt: 2001:db8::2 given up after T ms",
      "Attempt: 127.0.0.1 connected in T ms", "Connected: 127.0.0.1 port " + port};
  const auto first = std::find(lines.begin(), lines.end(), expected.front());
  ASSERT_NE(first, lines.end()) << process.out;
  // The five lines must follow one another directly from the first address on. The smaller of 5
  // and what is left keeps the copy inside the list, so a report that is cut short fails the
  // comparison.
  EXPECT_EQ(
      std::vector<std::string>(first, first + std::min<std::ptrdiff_t>(5, lines.end() - first)),
      expected)
      << process.out;
  // Searched in the raw output, because `lines` no longer holds the times. The group takes the
  // whole milliseconds only: "250.4 ms" gives 250.
  const std::regex given_up("Attempt: 2001:db8::2 given up after ([0-9]+)\\.[0-9] ms\r");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(process.out, m, given_up)) << process.out;
  // The second address is not tried until 250 ms have passed, and the first is given up only after
  // the second connects, so a smaller number would mean the wait was cut short.
  EXPECT_GE(std::stoi(m[1]), 250);
  EXPECT_EQ(process.exit_code, 0) << process.out;
  ExpectNothingFetched(server.Finish(5s), true);
}

// ---- Against a private Dovecot ----

const std::vector<std::string> kMessages = {"Subject: one\n\nbody\n", "Subject: two\n\nmore\n"};

// Runs the check against a real server that holds kMessages. Each test calls StartWith first and
// skips with `skip_` when it returns false.
class CheckDovecot : public ::testing::Test {
 protected:
  // Takes the name of a test certificate and serves its .pem and .key. It returns false instead of
  // skipping, because GTEST_SKIP only leaves the function it stands in, and the test body would go
  // on.
  bool StartWith(const std::string& cert) {
    if (!Certs().error.empty()) {
      skip_ = "no test certificates: " + Certs().error;
      return false;
    }
    DovecotOptions options;
    options.tls_cert = Certs().Path(cert + ".pem");
    options.tls_key = Certs().Path(cert + ".key");
    const std::string why = server_.Start(options);
    if (!why.empty()) skip_ = "no private Dovecot with TLS here: " + why;
    for (const auto& m : kMessages) {
      // When the server did not start, `why` is set and no message is added, so the first reason
      // stays in `skip_`.
      if (why.empty() && !server_.AddMessage(m)) skip_ = "cannot add a message";
    }
    return skip_.empty();
  }
  // Nothing was retrieved or deleted: Dovecot's logout line counts both.
  void ExpectNothingFetched() {
    // The count shows a deletion of any size. The log adds what the count cannot show, that a
    // message was retrieved: with two messages in the mailbox, 1 and 2 are the numbers to look
    // for.
    EXPECT_EQ(server_.CountMessages(), kMessages.size());
    const std::string log = server_.Log();
    EXPECT_EQ(log.find("retr=1"), std::string::npos) << log;
    EXPECT_EQ(log.find("retr=2"), std::string::npos) << log;
    EXPECT_EQ(log.find("del=1"), std::string::npos) << log;
  }
  std::string skip_;
  Dovecot server_;
};

TEST_F(CheckDovecot, StlsAndPop3sReportTheChainAndTheFingerprintTheSettingTakes) {
  if (!StartWith("good")) GTEST_SKIP() << skip_;
  const std::string cafile = "cafile " + Certs().Path("ca.pem") + "\n";
  const struct {
    const char* name;
    std::uint16_t port;
    std::string more;
    const char* tls_step;
  } cases[] = {
      {"STLS", server_.port(), "tls starttls\n" + cafile, "STLS: +OK"},
      {"POP3S", server_.pop3s_port(), "tls yes\n" + cafile, "CAPA after the greeting: STLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = RunCheck({.port = c.port, .more = c.more + "popserver localhost\n"});
    EXPECT_EQ(run->process.exit_code, 0) << run->Report() << run->process.err;
    for (const char* line :
         {"Certificate 1 subject: CN=server", "Certificate 1 issuer: CN=Nimbel Test CA",
          "Certificate 1 names: DNS:localhost, IP Address:127.0.0.1", "Verified: yes",
          "UIDL: works", "Result: every step worked"}) {
      EXPECT_TRUE(run->Says(line)) << line << "\n" << run->Report();
    }
    // Only the start is compared, so either TLSv1.2 or TLSv1.3 will do, whichever the two sides
    // agree on.
    EXPECT_TRUE(run->ValueOf("TLS").starts_with("TLSv1.")) << run->Report();
    EXPECT_TRUE(run->ValueOf("Count").starts_with("2 messages, ")) << run->Report();
    EXPECT_EQ(run->ValueOf("Fingerprint"), Certs().Fingerprint("good"));
    EXPECT_FALSE(run->ValueOf("CAPA after the login").empty()) << run->Report();
    // The port tells the two cases apart. Only on the plain one does the connection turn to TLS
    // midway, with an STLS reply and a fresh CAPA list after it; POP3S is encrypted before the
    // greeting.
    if (c.port == server_.port()) {
      EXPECT_TRUE(run->ValueOf("STLS").starts_with("+OK")) << run->Report();
      EXPECT_FALSE(run->ValueOf("CAPA after STLS").empty()) << run->Report();
    }
    ExpectUntouched(*run);
  }
  // Once after both cases: the server and its log are shared, so this covers the two sessions
  // together.
  ExpectNothingFetched();
}

TEST_F(CheckDovecot, RefusedCertificateStillShowsItsFingerprintThatThenPinsIt) {
  if (!StartWith("self")) GTEST_SKIP() << skip_;
  // Neither a cafile nor a fingerprint is set, and the certificate is self-signed and made out to
  // another name, so the program has to stop at the TLS step with 13.
  const auto refused = RunCheck({.port = server_.pop3s_port(), .more = "tls yes\n"});
  EXPECT_EQ(refused->process.exit_code, 13) << refused->Report();
  EXPECT_TRUE(refused->Says("Certificate 1 subject: CN=self")) << refused->Report();
  EXPECT_TRUE(refused->Says("Certificate 1 names: DNS:other.example")) << refused->Report();
  EXPECT_TRUE(refused->ValueOf("Verified").starts_with("no: ")) << refused->Report();
  EXPECT_EQ(refused->ValueOf("Login"), "") << "no login after a refused certificate";
  // The server's own view of the same rule: its log must not show the user, so the refusal came
  // before any login.
  EXPECT_EQ(server_.Log().find("user=<nimbel>"), std::string::npos) << server_.Log();

  const std::string pin = refused->ValueOf("Fingerprint");
  // An assertion, because the value goes into the next config: with a wrong or empty pin the rest
  // of the test would mean nothing.
  ASSERT_EQ(pin, Certs().Fingerprint("self")) << refused->Report();
  const std::string pinned = "tls yes\nfingerprint " + pin + "\n";
  const auto check = RunCheck({.port = server_.pop3s_port(), .more = pinned});
  EXPECT_EQ(check->process.exit_code, 0) << check->Report();
  // The same certificate now passes although its name and issuer are still unfit, because the pin
  // takes the place of the chain check, and the report has to say so.
  EXPECT_TRUE(check->Says("Verified: by the fingerprint (chain not checked)")) << check->Report();
  // Has to stand before the fetch below, which retrieves both messages and would leave its count
  // in the log.
  ExpectNothingFetched();
  // A real run with the very settings that were checked: the reported fingerprint works for
  // fetching as well, and both messages still count as new after two checks.
  const FetchRun fetch = RunFetch({.port = server_.pop3s_port(), .more = pinned});
  EXPECT_EQ(fetch.process.exit_code, 0) << fetch.process.err;
  EXPECT_NE(fetch.process.out.find("2 New messages!"), std::string::npos) << fetch.process.out;
}

}  // namespace
}  // namespace nimbel::test
