// The built program against a private Dovecot: the mailbox holds exactly what the server serves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

// The bodies cover what POP3 dot-stuffing and line reading can get wrong: lines starting with one
// or two dots, a line that is only ".", an empty line, a 5000-character line and bytes outside
// ASCII.
const std::vector<std::string> kMessages = {
    "From: a@example.net\nSubject: one\n\nbody line\n.leading dot\n..two dots\n\nend\n",
    "From: b@example.net\nSubject: two\n\n" + std::string(5000, 'x') + "\n.\n\xe9t\xe9\n",
};

std::string Config(const Dovecot& server, bool deleteafter) {
  return "popserver 127.0.0.1\nport " + std::to_string(server.port()) +
         "\nlogon nimbel\npassword secret\nthefile mail.txt\ndeleteafter " +
         (deleteafter ? "yes" : "no") + "\n";
}

TEST(DovecotFetch, MailboxHoldsWhatTheServerServes) {
  for (const bool deleteafter : {false, true}) {
    SCOPED_TRACE(deleteafter ? "deleteafter yes" : "deleteafter no");
    // A fresh server and directory for each pass keep the first pass's messages and mail.txt out
    // of the second's counts and comparison.
    Dovecot server;
    const std::string why = server.Start();
    if (!why.empty()) GTEST_SKIP() << "no private Dovecot here: " << why;
    std::string expected;
    for (const auto& m : kMessages) {
      ASSERT_TRUE(server.AddMessage(m));
      // Added up in the order the messages are stored, since the mailbox must hold them in that
      // order.
      expected += ServedMessage(m);
    }
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "nimbel.cfg", Config(server, deleteafter)));
    const ProcessResult run = RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("2 New messages!"), std::string::npos) << run.out;
    // Compared in served form, so stuffing stays in: a body line "." is expected as "..".
    EXPECT_EQ(ReadFile(dir / "mail.txt"), expected) << server.Log();
    // Counted after the program has ended, because POP3 deletions take effect only at QUIT.
    EXPECT_EQ(server.CountMessages(), deleteafter ? 0u : kMessages.size());
  }
}

}  // namespace
}  // namespace nimbel::test
