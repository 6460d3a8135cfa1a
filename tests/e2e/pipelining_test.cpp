// The built program against a private Dovecot, which lists PIPELINING: with `pipelining yes`
// the mailbox and the screen on a terminal are those of `pipelining no`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/pty_screen.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

// Byte-stuffed, empty and over-long lines, a last line without its end, among many small ones.
std::vector<std::string> Messages() {
  std::vector<std::string> all = {
      "Subject: dots\n\n.leading dot\n..two dots\n.\n...\nend\n",
      "Subject: empty lines\n\n\n\nbetween\n\n\n",
      "Subject: long\n\n" + std::string(5000, 'x') + "\n" + std::string(70000, 'y') + "\n",
      "Subject: no last line end\n\nlast",
  };
  // Together with the four above this makes 154 messages. The small ones carry their number in the
  // subject, so a message that is lost, repeated or out of order changes the mailbox text.
  for (int i = 0; i < 150; ++i) all.push_back("Subject: " + std::to_string(i) + "\n\nbody\n");
  return all;
}

// What one run left behind. A non-empty `skip` means the rest must not be compared.
struct Fetched {
  std::string skip;  // why it could not run
  PtyRun run;
  std::string mailbox;
  std::size_t left_on_server = 0;
};

// Each call has its own server and directory, so a run with deletion cannot empty the mailbox of
// the next one. Both are gone on return, which is why the result holds copies.
Fetched FetchFromDovecot(bool pipelining, bool deleteafter) {
  Fetched f;
  Dovecot server;
  const std::string why = server.Start();
  if (!why.empty()) return {"no private Dovecot here: " + why, {}, {}, 0};
  // EXPECT, not ASSERT: the fatal macros return without a value and do not compile in a function
  // that returns one.
  for (const auto& m : Messages()) EXPECT_TRUE(server.AddMessage(m));
  TempDir dir;
  // Without pipelining the line is left out altogether, so the baseline is the program's default.
  const std::string more = pipelining ? "pipelining yes\n" : "";
  EXPECT_TRUE(
      WriteConfig(dir.path(), {.port = server.port(), .deleteafter = deleteafter, .more = more}));
  f.run = RunInPty(NIMBEL_BINARY, {}, {.working_directory = dir.path().string(), .deadline = 60s});
  if (!f.run.started) f.skip = "no pseudo-terminal: " + f.run.error;
  f.mailbox = ReadFile(dir / "mail.txt");
  // Counted after the run has ended and while `server` is still alive.
  f.left_on_server = server.CountMessages();
  return f;
}

TEST(PipeliningDovecot, SameMailboxAndScreenAsOneCommandAtATime) {
  for (const bool deleteafter : {false, true}) {
    SCOPED_TRACE(deleteafter ? "deleteafter yes" : "deleteafter no");
    const Fetched one = FetchFromDovecot(false, deleteafter);
    if (!one.skip.empty()) GTEST_SKIP() << one.skip;
    const Fetched piped = FetchFromDovecot(true, deleteafter);
    ASSERT_FALSE(piped.run.timed_out);
    EXPECT_EQ(piped.run.exit_code, 0);
    // Two empty mailboxes would compare equal, so the baseline must hold something.
    EXPECT_FALSE(one.mailbox.empty());
    // A plain comparison inside EXPECT_TRUE keeps a failure to two sizes; EXPECT_EQ would print
    // mailboxes of more than 75,000 bytes.
    EXPECT_TRUE(piped.mailbox == one.mailbox)
        << piped.mailbox.size() << " bytes against " << one.mailbox.size();
    // Rows and columns count from 1. Text is compared by row, the foreground colour cell by cell.
    for (int row = 1; row <= 25; ++row) {
      EXPECT_EQ(piped.run.screen.RowText(row), one.run.screen.RowText(row)) << "row " << row;
      for (int column = 1; column <= 80; ++column)
        EXPECT_EQ(piped.run.screen.cell(column, row).fg, one.run.screen.cell(column, row).fg);
    }
    EXPECT_EQ(piped.left_on_server, deleteafter ? 0u : Messages().size());
    EXPECT_EQ(one.left_on_server, piped.left_on_server);
  }
}

// Adds 1 for a regular file and 0 for anything else, without going into subdirectories. A missing
// directory throws, which fails the test.
std::size_t FilesIn(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

// The pipelined loop walks the list of new messages and hands them to a Maildir: the second run
// fetches (and deletes) exactly the messages that came since the first.
TEST(PipeliningDovecot, OnlyNewIntoAMaildirFetchesEachMessageOnce) {
  Dovecot server;
  const std::string why = server.Start();
  if (!why.empty()) GTEST_SKIP() << "no private Dovecot here: " << why;
  for (const auto& m : Messages()) ASSERT_TRUE(server.AddMessage(m));
  TempDir dir;
  // Both runs use the same directory and server; the configuration is written anew each time and
  // differs in `deleteafter` alone.
  const auto run = [&](bool deleteafter) {
    EXPECT_TRUE(
        WriteConfig(dir.path(), {.port = server.port(),
                                 .thefile = "Maildir",
                                 .deleteafter = deleteafter,
                                 .more = "pipelining yes\nonlynew yes\ndelivery maildir\n"}));
    return RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path(), .deadline = 60s});
  };
  const ProcessResult first = run(false);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(FilesIn(dir / "Maildir/new"), Messages().size());
  for (const char* m : {"Subject: a\n\nA\n", "Subject: b\n\n.B\n", "Subject: c\n\nC\n"}) {
    ASSERT_TRUE(server.AddMessage(m));
  }
  const ProcessResult second = run(true);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("3 New messages!"), std::string::npos) << second.out;
  // The Maildir keeps the first run's 154 files and gains 3, so 157; fetching the old ones again
  // would give 311.
  EXPECT_EQ(FilesIn(dir / "Maildir/new"), Messages().size() + 3);
  EXPECT_EQ(server.CountMessages(), Messages().size()) << "only the three new ones are deleted";
}

}  // namespace
}  // namespace nimbel::test
