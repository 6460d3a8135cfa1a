// The delivery kinds in process: an mbox that did not end its last line, and the delivery
// command's time limit over its whole process group.
#include "delivery/delivery.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel::delivery {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMessage = "Subject: new\r\n\r\nbody\r\n.\r\n";

MessageEnd DeliverOne(Delivery& d) {
  if (!d.opened) {
    d.opened = true;
    EXPECT_TRUE(OpenDelivery(d).ok());
  }
  EXPECT_TRUE(BeginMessage(d).ok());
  EXPECT_TRUE(DeliverText(d, kMessage, LineEnd::kNone).ok());
  return EndMessage(d, true);
}

// The old last line keeps its text and gets its end; then the empty line before "From ".
TEST(MboxDelivery, EndsALastLineThatHasNoEndBeforeTheNextMessage) {
  const struct {
    std::string old;
    std::string kept;  // what stands before the new "From " line
  } cases[] = {
      {"", ""},
      {"From a Thu Dec 24 09:15:02 2026\nbody\n\n", "From a Thu Dec 24 09:15:02 2026\nbody\n\n"},
      {"From a Thu Dec 24 09:15:02 2026\nlast", "From a Thu Dec 24 09:15:02 2026\nlast\n\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ASSERT_TRUE(test::WriteFile(dir / "mbox", c.old));
    Delivery d;
    d.choice = {DeliveryKind::kMbox, {}};
    d.target = (dir / "mbox").string();
    EXPECT_EQ(DeliverOne(d), MessageEnd::kDelivered);
    ASSERT_TRUE(CloseDelivery(d).ok());
    const std::string text = test::ReadFile(dir / "mbox");
    EXPECT_EQ(text.substr(0, c.kept.size()), c.kept) << c.old;
    EXPECT_TRUE(text.substr(c.kept.size()).starts_with("From MAILER-DAEMON ")) << text;
    EXPECT_TRUE(text.ends_with("\nSubject: new\n\nbody\n\n")) << text;
  }
}

// Ended with everything it started once the limit has passed: not delivered, and said so.
TEST(CommandDelivery, ACommandPastItsLimitIsEndedWithItsGroup) {
  test::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  Delivery d;
  d.choice = {DeliveryKind::kCommand, "sleep 30 & echo $! > " + pid_file + "; wait"};
  d.command_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DeliverOne(d), MessageEnd::kCommandFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(d.command_failure);
  EXPECT_EQ(CommandFailureText(*d.command_failure), "it did not end within 1 seconds");
  EXPECT_EQ(d.delivered, 0);
  const pid_t sleeper = static_cast<pid_t>(std::stol(test::ReadFile(pid_file)));
  EXPECT_TRUE(test::EndsWithin(sleeper, 1s)) << "the command's child lives on";
  d.choice.command = "cat > " + (dir / "got").string();
  EXPECT_EQ(DeliverOne(d), MessageEnd::kDelivered);
  EXPECT_EQ(test::ReadFile(dir / "got"), "Subject: new\n\nbody\n");
}

}  // namespace
}  // namespace nimbel::delivery
