// The hand-off against real mail servers from Debian, started privately on loopback: every
// message read back from the server's Maildir and compared with what the POP3 server held.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "smtp/handoff.h"
#include "smtp/mail_servers.h"
#include "smtp/session.h"

namespace nimbel::smtp {
namespace {

using namespace std::chrono_literals;
using test::MailServer;
using test::MailServerKind;
using test::Started;

// Each test starts a private server, hands it numbered messages through one session, then waits
// for the Maildir files and compares them with what was sent. The number in the Message-ID is what
// pairs a stored file with its source, so nothing depends on the order of the files. When the
// server does not start, the skip or failure is already recorded and the test just returns.
std::string Numbered(int n, const std::string& header, const std::string& body) {
  return "Message-ID: <" + std::to_string(n) + "@nimbel.test>\r\nFrom: a@b.test\r\n" + header +
         "\r\n" + body;
}

// Lone CRs and LFs, dot lines, an 8-bit body, a message of 5 MiB.
std::vector<std::string> AwkwardMessages() {
  // Each line adds 78 bytes, so the loop stops after 67217 lines, at 5242926 bytes, just past 5
  // MiB.
  std::string big;
  const std::string line(76, 'x');
  while (big.size() < 5 * 1024 * 1024) big += line + "\r\n";
  // Message n must stay at index n - 1, as the tests look it up that way. They also count on
  // message 5 having a Return-Path of its own and message 1 having none.
  return {
      Numbered(1, "Subject: plain\r\n", "Hello.\r\n"),
      Numbered(2, "Subject: lone ends\r\n", "one\rtwo\nthree\r\n.\rdot after a CR\r\nend"),
      Numbered(3, "Subject: dots\r\n", ".\r\n..\r\n.hidden\r\n. \r\nlast\r\n"),
      Numbered(4, "Subject: 8bit\r\nContent-Type: text/plain; charset=utf-8\r\n",
               "caf\xc3\xa9 \xc3\x84\xc3\x96\xc3\x9c \xe2\x82\xac\r\n"),
      Numbered(5, "Return-Path: <list@lists.test>\r\nSubject: bounce address\r\n", "b\r\n"),
      Numbered(6, "Subject: big\r\n", big),
  };
}

// The message whose Message-ID is <n@nimbel.test>, from the stored ones.
std::map<int, std::string> ByNumber(const std::vector<std::string>& stored) {
  std::map<int, std::string> found;
  for (const std::string& message : stored) {
    const std::size_t at = message.find("Message-ID: <");
    // 13 is the length of "Message-ID: <", and atoi stops at the "@". A message without the header
    // is left out, and of two with the same number the later one stays.
    if (at != std::string::npos) found[std::atoi(message.c_str() + at + 13)] = message;
  }
  return found;
}

// The server puts its own trace header lines (Return-Path first) before the message.
void ExpectStored(const std::string& stored, const std::string& sent, int n) {
  // Comparing the end of the file leaves room for the headers the server puts in front. The size
  // is checked first, and the printed text is cut to 2000 bytes because one message is over 5 MiB.
  const std::string expected = test::StoredForm(sent);
  ASSERT_GE(stored.size(), expected.size()) << "message " << n;
  EXPECT_TRUE(stored.ends_with(expected)) << "message " << n << " stored as:\n"
                                          << stored.substr(0, 2000);
  EXPECT_TRUE(stored.starts_with("Return-Path: <")) << "message " << n;
}

Options PostfixOptions(const MailServer& server) {
  Options o;
  o.server = server.address();
  o.recipients = {"bbs@nimbel.test"};
  o.helo = "bbs.nimbel.test";
  o.idle_limit = 30s;
  return o;
}

TEST(PostfixHandOff, StoresAwkwardMessagesAsSent) {
  MailServer server;
  if (!Started(server, {})) return;
  const auto messages = AwkwardMessages();
  const auto handed = test::HandOff(PostfixOptions(server), messages, 4096);
  // The streamed text is evaluated only when the assertion fails, so the optional is not
  // dereferenced while empty.
  ASSERT_FALSE(handed.failure) << handed.failure->reason << " " << handed.failure->reply;
  ASSERT_EQ(handed.results.size(), messages.size());
  for (const auto& result : handed.results) {
    EXPECT_EQ(result.verdict, Verdict::kDelivered) << result.failure.reply;
  }
  // Postfix queues a message when it accepts it and delivers it afterwards, so the files can
  // appear later than the verdicts.
  const auto stored = ByNumber(server.WaitMessages("bbs", messages.size(), 30s));
  // ByNumber has merged duplicates by now, so a full count means that many different numbers; a
  // missing one would make at(n) throw below.
  ASSERT_EQ(stored.size(), messages.size()) << server.Log();
  for (int n = 1; n <= static_cast<int>(messages.size()); ++n) {
    ExpectStored(stored.at(n), messages[static_cast<std::size_t>(n - 1)], n);
  }
  // Postfix writes the envelope sender here: message 5 is expected to go out with the address from
  // its own header, message 1 with the null sender.
  EXPECT_TRUE(stored.at(5).starts_with("Return-Path: <list@lists.test>"));
  EXPECT_TRUE(stored.at(1).starts_with("Return-Path: <>"));
}

TEST(PostfixHandOff, UnknownRecipientLeavesNothingDelivered) {
  // Both ways matter, since a pipelining client can have sent more commands before it sees the
  // refusal.
  for (const bool pipelining : {true, false}) {
    MailServer server;
    if (!Started(server, {.pipelining = pipelining})) return;
    Options options = PostfixOptions(server);
    options.recipients = {"bbs@nimbel.test", "nobody@nimbel.test"};
    const auto handed = test::HandOff(options, {Numbered(1, "Subject: x\r\n", "b\r\n")});
    ASSERT_EQ(handed.results.size(), 1u);
    const MessageResult& result = handed.results[0];
    EXPECT_EQ(result.verdict, Verdict::kRefused);
    EXPECT_EQ(result.failure.step, Step::kRecipient);
    EXPECT_EQ(result.failure.code, 550);
    EXPECT_NE(result.failure.reply.find("nobody@nimbel.test"), std::string::npos)
        << result.failure.reply;
    // The accepted recipient must not get it either: the hand-off fails as a whole.
    EXPECT_TRUE(server.WaitMessages("bbs", 1, 1500ms).empty()) << server.Log();
  }
}

// 500 small messages, and the time the hand-off takes with the server pipelining and not.
TEST(PostfixHandOff, FiveHundredSmallMessagesTimed) {
  for (const bool pipelining : {true, false}) {
    MailServer server;
    if (!Started(server, {.pipelining = pipelining})) return;
    std::vector<std::string> messages;
    for (int n = 1; n <= 500; ++n) {
      messages.push_back(Numbered(n, "Subject: small " + std::to_string(n) + "\r\n", "Hi.\r\n"));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto handed = test::HandOff(PostfixOptions(server), messages);
    // Taken before WaitMessages, so the time covers the session from open to close but not the
    // delivery into the Maildir.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(handed.failure) << handed.failure->reason;
    ASSERT_EQ(handed.results.size(), 500u);
    // HandOff stops at the first message not delivered, so 500 results with the last one delivered
    // mean that all were.
    EXPECT_EQ(handed.results.back().verdict, Verdict::kDelivered);
    std::cout << "500 messages to Postfix " << (pipelining ? "with" : "without")
              << " PIPELINING: " << took.count() << " ms\n";
    RecordProperty(pipelining ? "pipelined_ms" : "lockstep_ms", static_cast<int>(took.count()));
    const auto stored = ByNumber(server.WaitMessages("bbs", 500, 60s));
    ASSERT_EQ(stored.size(), 500u) << server.Log();
    // Compares a sample of six messages: 1, 100, 199, 298, 397 and 496.
    for (int n = 1; n <= 500; n += 99) {
      ExpectStored(stored.at(n), messages[static_cast<std::size_t>(n - 1)], n);
    }
  }
}

// The server is passed as text because the tests give either a host and port or the path of a UNIX
// socket.
Options LmtpOptions(const std::string& server) {
  Options o;
  o.protocol = Protocol::kLmtp;
  o.server = server;
  o.recipients = {"nimbel@nimbel.test", "sysop@nimbel.test"};
  o.helo = "bbs.nimbel.test";
  o.idle_limit = 30s;
  return o;
}

TEST(DovecotLmtpHandOff, StoresForEveryRecipientOverTcpAndSocket) {
  MailServer server;
  if (!Started(server, {.kind = MailServerKind::kDovecotLmtp})) return;
  const auto messages = AwkwardMessages();
  const std::vector<std::string> routes = {server.address(), server.socket_path().string()};
  // Both rounds go to the same running server, so each of the two users ends up with two copies of
  // each message, 12 files for the six messages.
  for (std::size_t round = 0; round < routes.size(); ++round) {
    const auto handed = test::HandOff(LmtpOptions(routes[round]), messages, 1000);
    ASSERT_FALSE(handed.failure) << routes[round] << ": " << handed.failure->reason;
    ASSERT_EQ(handed.results.size(), messages.size());
    for (const auto& result : handed.results) {
      EXPECT_EQ(result.verdict, Verdict::kDelivered) << result.failure.reply;
    }
  }
  for (const std::string user : {"nimbel", "sysop"}) {
    const auto stored = server.WaitMessages(user, 2 * messages.size(), 30s);
    ASSERT_EQ(stored.size(), 2 * messages.size()) << server.Log();
    // The two copies of a number fall together here, so one of each is compared; the count above
    // is what vouches for the second round.
    const auto numbered = ByNumber(stored);
    for (int n = 1; n <= static_cast<int>(messages.size()); ++n) {
      ExpectStored(numbered.at(n), messages[static_cast<std::size_t>(n - 1)], n);
    }
  }
}

TEST(DovecotLmtpHandOff, UnknownRecipientIsRefused) {
  MailServer server;
  if (!Started(server, {.kind = MailServerKind::kDovecotLmtp})) return;
  Options options = LmtpOptions(server.address());
  options.recipients = {"nimbel@nimbel.test", "ghost@nimbel.test"};
  const auto handed = test::HandOff(options, {Numbered(1, "Subject: x\r\n", "b\r\n")});
  ASSERT_EQ(handed.results.size(), 1u);
  EXPECT_EQ(handed.results[0].verdict, Verdict::kRefused);
  EXPECT_EQ(handed.results[0].failure.code, 550);
  // The known recipient must get nothing either. An empty result takes the whole second, as the
  // wait ends early only when a message arrives.
  EXPECT_TRUE(server.WaitMessages("nimbel", 1, 1000ms).empty());
}

}  // namespace
}  // namespace nimbel::smtp
