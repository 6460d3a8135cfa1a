// The built program against a scripted server: exit codes, what was sent, the mailbox, the screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/config_file.h"
#include "support/fetch_run.h"
#include "support/process.h"
#include "support/progress_screen.h"
#include "support/pty_screen.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

// Handed to RunFetch as the mailbox that exists before the run: a successful fetch replaces it, a
// failed one must leave it as it was.
constexpr char kOldMailbox[] = "old\r\n.\r\n";

FetchConfig Config(std::uint16_t port, const std::string& thefile, bool deleteafter = false) {
  return {
      .port = port, .logon = "u", .password = "p", .thefile = thefile, .deleteafter = deleteafter};
}

// With deletion, each DELE follows its own RETR before the next message is asked for. A failure on
// message 2 therefore finds message 1 both stored and deleted.
Scenario TwoMessages(bool deleteafter) {
  std::vector<Scenario> parts = {Greeting(), Login("u", "p"), Stat(2, 20), Retr(1, {"a", "..b"})};
  if (deleteafter) parts.push_back(Dele(1));
  parts.push_back(Retr(2, {"c"}));
  if (deleteafter) parts.push_back(Dele(2));
  parts.push_back(Quit());
  Scenario all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Fetch {
  ProcessResult process;
  Transcript transcript;
  std::string mailbox;
};

// The server must exist before the configuration, which needs its port, and its transcript is
// taken only after the program has ended.
Fetch FetchFrom(Scenario script, bool deleteafter, const std::string& thefile = "mail.txt") {
  ScriptedServer server(std::move(script));
  FetchRun run = RunFetch(Config(server.port(), thefile, deleteafter), kOldMailbox);
  return {std::move(run.process), server.Finish(10s), std::move(run.mailbox)};
}

TEST(Program, FetchesWithAndWithoutDeletion) {
  for (const bool deleteafter : {false, true}) {
    SCOPED_TRACE(deleteafter ? "deleteafter yes" : "deleteafter no");
    const Fetch f = FetchFrom(TwoMessages(deleteafter), deleteafter);
    EXPECT_EQ(f.process.exit_code, 0) << f.process.err;
    // The line "..b" keeps both dots, and each message is closed by a "." line. Nothing of the old
    // mailbox is left.
    EXPECT_EQ(f.mailbox, "a\r\n..b\r\n.\r\nc\r\n.\r\n");
    const std::vector<std::string> keep = {"USER u", "PASS p", "STAT", "RETR 1", "RETR 2", "QUIT"};
    const std::vector<std::string> del = {"USER u", "PASS p", "STAT",   "RETR 1",
                                          "DELE 1", "RETR 2", "DELE 2", "QUIT"};
    EXPECT_EQ(f.transcript.commands, deleteafter ? del : keep);
    // On a pipe the screen is plain text: no escape byte, CR LF line ends.
    EXPECT_EQ(f.process.out.find('\x1b'), std::string::npos);
    EXPECT_NE(f.process.out.find("2 New messages!\r\n"), std::string::npos) << f.process.out;
  }
}

// A mailbox that cannot be created (once RETR 1 is answered) or written stops the program
// before any further command.
TEST(Program, MailboxFailureIsARuntimeErrorAndSendsNoMore) {
  struct Case {
    const char* thefile;
    int code;
    std::vector<std::string> commands;
  };
  // Both cases stop after RETR 1. No DELE 1 goes out although deletion is on, so the message that
  // could not be stored remains on the server.
  const std::vector<Case> cases = {
      {"missing/dir/mail.txt", 3, {"USER u", "PASS p", "STAT", "RETR 1"}},
      {"/dev/full", 5, {"USER u", "PASS p", "STAT", "RETR 1"}},  // a device is no mailbox
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thefile);
    const Fetch f = FetchFrom(TwoMessages(true), true, c.thefile);
    EXPECT_EQ(f.process.exit_code, c.code);
    // rfind with position 0 can match only at the very start, so the report must be the first
    // thing on standard error.
    EXPECT_EQ(f.process.err.rfind("Runtime error " + std::to_string(c.code) + " at ", 0), 0u)
        << f.process.err;
    EXPECT_EQ(f.transcript.commands, c.commands);
    EXPECT_EQ(f.mailbox, kOldMailbox);
  }
}

// Standard output and standard error on one pipe: the screen held back at the failure comes
// out before the report.
TEST(Program, ShowsTheScreenBeforeARuntimeErrorReport) {
  TempDir dir;
  ScriptedServer server(TwoMessages(false));
  ASSERT_TRUE(WriteConfig(dir.path(), Config(server.port(), "missing/dir/mail.txt")));
  const ProcessResult run =
      RunProcess("/bin/sh", {"-c", "exec \"$0\" 2>&1", NIMBEL_BINARY}, {.directory = dir.path()});
  server.Finish(10s);
  EXPECT_EQ(run.exit_code, 3);
  const auto screen = run.out.find("2 New messages!\r\n");
  const auto report = run.out.find("Runtime error 3 at creating missing/dir/mail.txt");
  ASSERT_NE(screen, std::string::npos) << run.out;
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // report would pass the "less than" below.
  ASSERT_NE(report, std::string::npos) << run.out;
  EXPECT_LT(screen, report) << run.out;
}

// The same dialogue as on a pipe, but run in a pseudo-terminal whose output is interpreted into
// cells, so text, colours and the final cursor position can be checked.
TEST(Program, PaintsTheProgressScreenOnATerminal) {
  TempDir dir;
  ScriptedServer server(TwoMessages(false));
  ASSERT_TRUE(WriteConfig(dir.path(), Config(server.port(), "mail.txt")));
  const PtyRun run = RunInPty(NIMBEL_BINARY, {}, {.working_directory = dir.path().string()});
  if (!run.started) GTEST_SKIP() << "no pseudo-terminal: " << run.error;
  server.Finish(10s);
  EXPECT_EQ(run.exit_code, 0);
  const Screen& s = run.screen;
  ExpectScreenTexts(s, kTwoMessageScreen);
  // cell() takes the column first, then the row.
  EXPECT_EQ(s.cell(1, 1).fg, 12);
  EXPECT_EQ(s.cell(10, 10).fg, 15);
  EXPECT_EQ(s.cell(24, 10).fg, 11);  // the host name
  EXPECT_EQ(s.cell(50, 13).fg, 14);  // the count
  EXPECT_EQ(s.cell(67, 14).fg, 11);  // the message number
  // The cursor must be left at the start of a line, ready for the shell's prompt.
  EXPECT_EQ(s.cursor_column, 1);
  EXPECT_EQ(s.cursor_row, 15);
  EXPECT_TRUE(s.pen.IsDefault()) << "attributes not reset at exit";
}

TEST(Program, ShowsAFailureInItsRowOnATerminal) {
  TempDir dir;
  ScriptedServer server(Join({Greeting(), Reply("USER u", "-ERR no such user")}));
  ASSERT_TRUE(WriteConfig(dir.path(), Config(server.port(), "mail.txt")));
  const PtyRun run = RunInPty(NIMBEL_BINARY, {}, {.working_directory = dir.path().string()});
  if (!run.started) GTEST_SKIP() << "no pseudo-terminal: " << run.error;
  // After a refused USER the program sends nothing more, not even QUIT.
  EXPECT_EQ(server.Finish(10s).commands, (std::vector<std::string>{"USER u"}));
  EXPECT_EQ(run.exit_code, 0);
  // Thirteen characters is the length of "BAD username."; what follows in the row is not compared.
  EXPECT_EQ(run.screen.RowText(12).substr(0, 13), "BAD username.");
  // Column 1 lies in "BAD" and column 5 is the first letter of "username", so the two checks cover
  // the change of colour inside the row.
  EXPECT_EQ(run.screen.cell(1, 12).fg, 12);
  EXPECT_EQ(run.screen.cell(5, 12).fg, 15);
}

}  // namespace
}  // namespace nimbel::test
