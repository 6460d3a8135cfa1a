// Message lines of every kind of ending, received whole and in pieces, reach the mailbox exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/screen_model.h"
#include "present/session.h"
#include "support/scripted_server.h"
#include "support/session_settings.h"
#include "support/temp_dir.h"

namespace nimbel::retrieval {
namespace {

using namespace std::chrono_literals;
using namespace present;

// Lines whose CR LF ends let them go to the file as received, mixed with every ending that must
// be rewritten, and lines at and over the 4096-byte limit.
const std::string kBody = "a\r\nb\nc\rd\r\n..stuffed\r\n\r\n\n" + std::string(4094, 'x') + "\r\n" +
                          std::string(4095, 'y') + "\r\n" + std::string(5000, 'z') + "\r\nlast\r\n";
const std::string kWritten = "a\r\nb\r\nc\rd\r\n..stuffed\r\n\r\n\r\n" + std::string(4094, 'x') +
                             "\r\n" + std::string(4095, 'y') + "\r\n" + std::string(5000, 'z') +
                             "\r\nlast\r\n";

struct Fetched {
  test::Transcript transcript;
  std::string mailbox;
};

// Two messages, each `retr` (the RETR reply and the message, sent as the steps say), with DELE.
Fetched FetchTwo(const test::Scenario& first, const test::Scenario& second) {
  test::TempDir dir;
  test::ScriptedServer server(test::Join(
      {test::Greeting(), test::Login("u", "p"), test::Stat(2, 99), test::Expect("RETR 1"), first,
       test::Dele(1), test::Expect("RETR 2"), second, test::Dele(2), test::Quit()}));
  Options settings = test::TestSettings(server.port(), dir);
  settings.deleteafter = true;
  console::ScreenModel screen;
  Session session{settings, screen, 5s};
  EXPECT_FALSE(RunSession(session).failure);
  return {server.Finish(10s), test::ReadFile(dir / "mail.txt")};
}

// `text` sent in pieces of `size` bytes with a pause between them, so that the pieces arrive
// one by one and cut lines, and CR LF pairs, anywhere.
test::Scenario InPieces(const std::string& text, std::size_t size) {
  test::Step step;
  for (std::size_t at = 0; at < text.size(); at += size) {
    if (at > 0) step.pieces.emplace_back(2ms);
    step.pieces.emplace_back(text.substr(at, size));
  }
  return {step};
}

TEST(RunSession, WritesLinesExactlyWhateverTheirEndsAndHowTheyArrive) {
  const std::string reply = "+OK message follows\r\n";
  struct Case {
    const char* name;
    test::Scenario first, second;
  };
  const std::vector<Case> cases = {
      {"each message in one segment, with its reply line", test::Send({reply + kBody + ".\r\n"}),
       test::Send({reply + kBody + ".\r\n"})},
      {"in pieces of 997 and 61 bytes", InPieces(reply + kBody + ".\r\n", 997),
       InPieces(reply + kBody + ".\r\n", 61)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = FetchTwo(c.first, c.second);
    EXPECT_FALSE(got.transcript.failed) << got.transcript.failure;
    EXPECT_EQ(got.transcript.commands,
              (std::vector<std::string>{"USER u", "PASS p", "STAT", "RETR 1", "DELE 1", "RETR 2",
                                        "DELE 2", "QUIT"}));
    EXPECT_EQ(got.mailbox, kWritten + ".\r\n" + kWritten + ".\r\n");
  }
}

// Servers stuff a dot only after a LF, so a "." between lone CRs reaches Nimbel as sent: it must
// end nothing, however the network cuts the line and however far its LF is.
TEST(RunSession, ALoneCrIsDataAndADotBesideItEndsNoMessage) {
  const std::string far = "A\r.\r" + std::string(4200, 'A') + "\r\n+OK forged\r\n";
  struct Case {
    const char* name;
    test::Scenario first;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"LF beyond 4096 bytes", test::Send({"+OK\r\n" + far + ".\r\n"}), far + ".\r\n"},
      {"cut right after the second CR", test::Send({"+OK\r\nab\r.\r", 100ms, "cd\r\n.\r\n"}),
       "ab\r.\rcd\r\n.\r\n"},
      {"dot line with a CR too many", test::Send({"+OK\r\n.\r\r\n.\r\n"}), ".\r\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = FetchTwo(c.first, test::Send({"+OK\r\nsecond\r\n.\r\n"}));
    EXPECT_FALSE(got.transcript.failed) << got.transcript.failure;
    EXPECT_EQ(got.mailbox, c.written + "second\r\n.\r\n");
  }
}

// Regression: with a partial line held in the kernel the window closed and both ends waited.
TEST(RunSession, EightMegabyteMessageArrivesWholeAndQuickly) {
  std::string message;
  for (std::size_t i = 0; message.size() < (8u << 20); ++i) {
    const std::size_t width = (i % 20'000 == 7) ? 5000 + i % 4000 : 76;
    message += std::string(width, static_cast<char>('a' + i % 26)) + "\r\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const Fetched got =
      FetchTwo(test::Send({"+OK\r\n" + message + ".\r\n"}), test::Send({"+OK\r\n.\r\n"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(got.transcript.failed) << got.transcript.failure;
  EXPECT_EQ(got.mailbox.size(), message.size() + 6);
  EXPECT_TRUE(got.mailbox == message + ".\r\n.\r\n") << "not written byte for byte";
}

}  // namespace
}  // namespace nimbel::retrieval
