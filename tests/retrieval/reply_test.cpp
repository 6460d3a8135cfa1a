// The server reply reader over real loopback sockets and scripted byte feeds.
#include "retrieval/reply.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace nimbel::retrieval {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AfterFeed;
using test::Segment;

struct Reply {
  std::string code;
  std::string line;
  bool closed = false;
};

std::chrono::milliseconds CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto total = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return std::chrono::duration_cast<std::chrono::milliseconds>(total);
}

// A line buffer full of junk, so that a reader which does not clear it shows.
net::LineBuffer DirtyLine() {
  net::LineBuffer line;
  line.data.fill('x');
  line.length = 7;
  line.continues = true;
  return line;
}

void ExpectReply(const Reply& expected, const std::string& code, const net::LineBuffer& line,
                 bool closed) {
  EXPECT_EQ(code, expected.code);
  EXPECT_EQ(std::string(line.text()), expected.line);
  EXPECT_EQ(closed, expected.closed);
  EXPECT_FALSE(line.continues);
  const auto rest = std::span(line.data).subspan(line.length);
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](char ch) { return ch == '\0'; }))
      << "the line buffer must be zero after the line";
}

class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    pair_ = test::MakeLoopbackPair();
    if (!pair_.client.valid()) GTEST_SKIP() << "no loopback TCP pair: " << std::strerror(errno);
  }
  net::Connection Client(std::chrono::milliseconds idle) {
    return net::MakeConnection(std::move(pair_.client), idle);
  }
  test::Feeder Feed(std::vector<Segment> segments, AfterFeed after) {
    return test::Feeder(std::move(pair_.server), std::move(segments), after);
  }
  test::LoopbackPair pair_;
};

struct ReplyCase {
  const char* name;
  std::vector<Segment> segments;
  AfterFeed after;
  std::vector<Reply> replies;  // one per ReadReply call, in order
  friend void PrintTo(const ReplyCase& tc, std::ostream* os) { *os << tc.name; }
};

class ReadReplyFeed : public LoopbackTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReadReplyFeed, TakesOneLinePerCall) {
  const ReplyCase& tc = GetParam();
  net::Connection c = Client(300ms);
  auto feeder = Feed(tc.segments, tc.after);
  for (const Reply& expected : tc.replies) {
    net::LineBuffer line = DirtyLine();
    bool closed = !expected.closed;
    const std::string code = ReadReply(c, line, closed);
    ExpectReply(expected, code, line, closed);
  }
}

const std::string kLongReply = "+OK" + std::string(509, 'a') + "XYZ" + std::string(85, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReplyFeed,
    testing::Values(
        ReplyCase{"Greeting", {{"+OK ready\r\n"}}, AfterFeed::kStaySilent, {{"+OK", "+OK ready"}}},
        ReplyCase{"NegativeStatus", {{"-ERR x\r\n"}}, AfterFeed::kStaySilent, {{"-ER", "-ERR x"}}},
        ReplyCase{"LfLineEnd", {{"+OK\n"}}, AfterFeed::kStaySilent, {{"+OK", "+OK"}}},
        ReplyCase{"ShortLinePadsWithZeros",
                  {{"+O\r\n"}},
                  AfterFeed::kStaySilent,
                  {{std::string("+O\0", 3), "+O"}}},
        ReplyCase{"EmptyLine", {{"\r\n"}}, AfterFeed::kStaySilent, {{std::string(3, '\0'), ""}}},
        ReplyCase{
            "CrDroppedWhereverItStands", {{"+O\rK\r\n"}}, AfterFeed::kStaySilent, {{"+OK", "+OK"}}},
        ReplyCase{"ZeroByteTakenAsItStands",
                  {{std::string("+\0K go\r\n", 8)}},
                  AfterFeed::kStaySilent,
                  {{std::string("+\0K", 3), std::string("+\0K go", 6)}}},
        ReplyCase{"CloseWithoutLineEnd",
                  {{"+OK 2 320"}},
                  AfterFeed::kClose,
                  {{"000", "+OK 2 320", true}}},
        ReplyCase{
            "ClosedBeforeAnything", {}, AfterFeed::kClose, {{"000", "", true}, {"000", "", true}}},
        ReplyCase{"LongLineCutAt512",
                  {{kLongReply + "\r\n"}},
                  AfterFeed::kStaySilent,
                  {{"+OK", kLongReply.substr(0, 512)}, {"XYZ", kLongReply.substr(512)}}},
        ReplyCase{"TwoRepliesInOneSegment",
                  {{"+OK one\r\n-ERR two\r\n"}},
                  AfterFeed::kStaySilent,
                  {{"+OK", "+OK one"}, {"-ER", "-ERR two"}}},
        ReplyCase{"SplitAcrossSegments",
                  {{"+O"}, {"K hel", 30ms}, {"lo\r", 30ms}, {"\n-ERR", 30ms}, {" no\r\n", 30ms}},
                  AfterFeed::kClose,
                  {{"+OK", "+OK hello"}, {"-ER", "-ERR no"}, {"000", "", true}}},
        ReplyCase{
            "SilentMidLine", {{"+OK par"}}, AfterFeed::kStaySilent, {{"000", "+OK par", true}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(LoopbackTest, ReplyLeavesTheMessageForReceiveLine) {
  net::Connection c = Client(2s);
  auto feeder =
      Feed({{"+OK 3 octets\r\nline 1\r\n\r\n..\r\n.\r\n+OK bye\r\n"}}, AfterFeed::kStaySilent);
  net::LineBuffer line;
  bool closed = false;
  EXPECT_EQ(ReadReply(c, line, closed), "+OK");
  std::vector<std::string> lines;
  while (lines.size() < 4 && !closed) {
    if (net::ReceiveLine(c, line, closed)) {
      lines.emplace_back(line.text());
    } else if (!closed) {
      static_cast<void>(net::WaitReadable(c));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"line 1", "", "..", "."}));
  EXPECT_EQ(ReadReply(c, line, closed), "+OK");
  EXPECT_EQ(std::string(line.text()), "+OK bye");
}

// The LF of a "." line's CR LF may come after the line was taken: it is no reply line.
TEST_F(LoopbackTest, LateLfOfTheLastMessageLineIsNoReply) {
  net::Connection c = Client(2s);
  auto feeder = Feed({{"+OK\r\nbody\r\n.\r"}, {"\n+OK deleted\r\n", 80ms}}, AfterFeed::kStaySilent);
  net::LineBuffer line;
  bool closed = false;
  ASSERT_EQ(ReadReply(c, line, closed), "+OK");
  std::vector<std::string> lines;
  while (lines.size() < 2 && !closed) {
    if (net::ReceiveLine(c, line, closed)) {
      lines.emplace_back(line.text());
    } else if (!closed) {
      static_cast<void>(net::WaitReadable(c));
    }
  }
  ASSERT_EQ(lines, (std::vector<std::string>{"body", "."}));
  EXPECT_EQ(ReadReply(c, line, closed), "+OK");
  EXPECT_EQ(std::string(line.text()), "+OK deleted");
}

class ReadReplySilent : public LoopbackTest, public testing::WithParamInterface<std::string> {};

TEST_P(ReadReplySilent, GivesUpAfterTheIdleLimitWithoutSpinning) {
  net::Connection c = Client(300ms);
  auto feeder = Feed({{GetParam()}}, AfterFeed::kStaySilent);
  net::LineBuffer line;
  bool closed = false;
  const auto cpu_before = CpuTime();
  const auto start = Clock::now();
  EXPECT_EQ(ReadReply(c, line, closed), "000");
  const auto waited = Clock::now() - start;
  EXPECT_LT(CpuTime() - cpu_before, 100ms);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(std::string(line.text()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(BeforeAndWithinTheLine, ReadReplySilent,
                         testing::Values(std::string(), std::string("+OK par")));

}  // namespace
}  // namespace nimbel::retrieval
