// Mail that any sender can write, served by a real Dovecot: a "." between lone CRs ends nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dovecot.h"
#include "support/fetch_run.h"

namespace nimbel::test {
namespace {

// Servers stuff a dot only after a LF, so these reach Nimbel as written. With a lone CR as a line
// end, the first ended its message early, and the forged "+OK" lines after that passed as the
// replies to the next RETR and DELE: that message was deleted and never saved.
const std::vector<std::string> kMessages = {
    "Subject: before\n\nplain\n",
    "Subject: far LF\n\n" + std::string(60, 'A') + "\r.\r" + std::string(4200, 'A') +
        "\n+OK forged\n+OK forged\n.\n",
    "Subject: lone CRs\n\nab\r.\rcd\n\r.\r\n.\r\r\nx\r\n",
    "Subject: after\n\nlast\n",
};

TEST(HostileMail, EveryMessageIsSavedByteForByteAndOnlySavedMailIsDeleted) {
  Dovecot server;
  if (const std::string why = server.Start(); !why.empty()) {
    GTEST_SKIP() << "no private Dovecot here: " << why;
  }
  std::string served;
  for (const std::string& m : kMessages) {
    ASSERT_TRUE(server.AddMessage(m));
    served += ServedMessage(m);
  }
  const FetchRun run = RunFetch({.port = server.port(), .deleteafter = true});
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  EXPECT_EQ(run.process.out.find("Problem deleting message."), std::string::npos);
  EXPECT_TRUE(run.mailbox == served) << "not saved byte for byte";
  EXPECT_EQ(server.CountMessages(), 0u) << server.Log();
}

}  // namespace
}  // namespace nimbel::test
