// The server reply reader over real loopback sockets and scripted byte feeds.
#include "retrieval/reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/connection_fixture.h"
#include "support/loopback.h"

namespace nimbel::retrieval {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AfterFeed;
using test::CpuTime;
using test::LoopbackTest;
using test::Segment;

// What one ReadReply call must give: the status and the text without its line end. With kClosed,
// the text is whatever had arrived by then.
struct Expected {
  ReplyStatus status;
  std::string line;
};

// A line buffer full of junk, so that a reader which does not clear it shows.
net::LineBuffer DirtyLine() {
  net::LineBuffer line;
  line.data.fill('x');
  // Seven junk bytes and a set continues flag: a reader that appended at the old length, or left
  // the flag alone, fails the checks in ExpectReply.
  line.length = 7;
  line.continues = true;
  return line;
}

// The text is checked both in the returned reply and in the caller's buffer, since the two must
// agree in every outcome, kClosed included.
void ExpectReply(const Expected& expected, const Reply& reply, const net::LineBuffer& line) {
  EXPECT_EQ(reply.status, expected.status);
  // Compared as whole strings with their lengths, so a zero byte inside the reply counts like any
  // other byte.
  EXPECT_EQ(std::string(reply.line), expected.line);
  EXPECT_EQ(std::string(line.text()), expected.line);
  // Holds for an overlong line too: its tail is dropped within the same call and is not handed out
  // as a continuation.
  EXPECT_FALSE(line.continues);
  // Everything behind the text, where the 'x' filling of DirtyLine would still stand if the reader
  // wrote only the line itself.
  const auto rest = std::span(line.data).subspan(line.length);
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](char ch) { return ch == '\0'; }))
      << "the line buffer must be zero after the line";
}

struct ReplyCase {
  const char* name;
  std::vector<Segment> segments;
  AfterFeed after;
  // Entries after the first show where the call before stopped reading: a tail left behind would
  // turn up as the next reply.
  std::vector<Expected> replies;  // one per ReadReply call, in order
  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
  // bytes of the struct.
  friend void PrintTo(const ReplyCase& tc, std::ostream* os) { *os << tc.name; }
};

class ReadReplyFeed : public LoopbackTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReadReplyFeed, TakesOneLinePerCall) {
  const ReplyCase& tc = GetParam();
  // Well above the 30ms pauses between segments, so only a feed that really falls silent runs into
  // this limit.
  net::Connection c = Client(300ms);
  auto feeder = Feed(tc.segments, tc.after);
  for (const Expected& expected : tc.replies) {
    // New junk for each call, so that a later reply cannot pass on a buffer the earlier call had
    // already cleared.
    net::LineBuffer line = DirtyLine();
    const Reply reply = ReadReply(c, line);
    ExpectReply(expected, reply, line);
  }
}

// 600 characters, of which 3 + 509 = 512 are kept. The cut falls right before "XYZ", so keeping
// one too many would show an X.
const std::string kLongReply = "+OK" + std::string(509, 'a') + "XYZ" + std::string(85, 'b');
// A refusal whose tail, were it left behind, would read as "+OK"; its CRs count for nothing.
const std::string kForgedTail =
    "-ERR" + std::string(507, 'x') + std::string(99'000, '\r') + "+OK fake\r\n+OK real\r\n";

constexpr ReplyStatus kOk = ReplyStatus::kOk;
constexpr ReplyStatus kError = ReplyStatus::kError;
// Stands for the end of the stream and for the idle limit alike, even if the partial line begins
// with "+OK".
constexpr ReplyStatus kClosed = ReplyStatus::kClosed;

// Without a full "+OK" at the start a finished line is kError, the empty line included. In
// TailOfALongLineIsNoReply, "-ERR" and 507 x make 511 characters and the CRs take no room, so the
// "+" of the fake reply is the 512th and last one kept; "OK fake" is dropped up to its LF, and the
// next call must find "+OK real".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReplyFeed,
    testing::Values(
        ReplyCase{"Greeting", {{"+OK ready\r\n"}}, AfterFeed::kStaySilent, {{kOk, "+OK ready"}}},
        ReplyCase{"NegativeStatus", {{"-ERR x\r\n"}}, AfterFeed::kStaySilent, {{kError, "-ERR x"}}},
        ReplyCase{"LfLineEnd", {{"+OK\n"}}, AfterFeed::kStaySilent, {{kOk, "+OK"}}},
        ReplyCase{"ShortLineIsNoOk", {{"+O\r\n"}}, AfterFeed::kStaySilent, {{kError, "+O"}}},
        ReplyCase{"EmptyLine", {{"\r\n"}}, AfterFeed::kStaySilent, {{kError, ""}}},
        ReplyCase{
            "CrDroppedWhereverItStands", {{"+O\rK\r\n"}}, AfterFeed::kStaySilent, {{kOk, "+OK"}}},
        ReplyCase{"ZeroByteTakenAsItStands",
                  {{std::string("+\0K go\r\n", 8)}},
                  AfterFeed::kStaySilent,
                  {{kError, std::string("+\0K go", 6)}}},
        ReplyCase{
            "CloseWithoutLineEnd", {{"+OK 2 320"}}, AfterFeed::kClose, {{kClosed, "+OK 2 320"}}},
        ReplyCase{"ClosedBeforeAnything", {}, AfterFeed::kClose, {{kClosed, ""}, {kClosed, ""}}},
        ReplyCase{"LongLineKeeps512AndDropsTheRest",
                  {{kLongReply + "\r\n-ERR next\r\n"}},
                  AfterFeed::kStaySilent,
                  {{kOk, kLongReply.substr(0, 512)}, {kError, "-ERR next"}}},
        ReplyCase{"TailOfALongLineIsNoReply",
                  {{kForgedTail.substr(0, 3000)}, {kForgedTail.substr(3000), 30ms}},
                  AfterFeed::kStaySilent,
                  {{kError, "-ERR" + std::string(507, 'x') + "+"}, {kOk, "+OK real"}}},
        ReplyCase{"TwoRepliesInOneSegment",
                  {{"+OK one\r\n-ERR two\r\n"}},
                  AfterFeed::kStaySilent,
                  {{kOk, "+OK one"}, {kError, "-ERR two"}}},
        ReplyCase{"SplitAcrossSegments",
                  {{"+O"}, {"K hel", 30ms}, {"lo\r", 30ms}, {"\n-ERR", 30ms}, {" no\r\n", 30ms}},
                  AfterFeed::kClose,
                  {{kOk, "+OK hello"}, {kError, "-ERR no"}, {kClosed, ""}}},
        ReplyCase{"SilentMidLine", {{"+OK par"}}, AfterFeed::kStaySilent, {{kClosed, "+OK par"}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A reply, message lines for the line reader, and the next reply: the reply reader takes no
// message line, and a "." line whose LF comes late is still the message's end.
struct BetweenCase {
  const char* name;
  std::vector<Segment> segments;
  // As the line reader gives them, without line ends and with the final "." as a line of its own.
  std::vector<std::string> lines;
  std::string next_reply;
  friend void PrintTo(const BetweenCase& tc, std::ostream* os) { *os << tc.name; }
};

class ReplyAroundMessage : public LoopbackTest, public testing::WithParamInterface<BetweenCase> {};

TEST_P(ReplyAroundMessage, LeavesMessageLinesAndTheirLateLf) {
  const BetweenCase& tc = GetParam();
  net::Connection c = Client(2s);
  auto feeder = Feed(tc.segments, AfterFeed::kStaySilent);
  net::LineBuffer line;
  ASSERT_EQ(ReadReply(c, line).status, ReplyStatus::kOk);
  std::vector<std::string> lines;
  // Asks for exactly the expected number of lines, the "." line being the last, so the reply
  // behind it is left for ReadReply.
  for (const auto& got : test::Drain(c, tc.lines.size(), 10s).lines) lines.push_back(got.text);
  ASSERT_EQ(lines, tc.lines);
  // If the late LF of the "." line were still waiting here, it would read as an empty line and
  // give kError.
  const Reply next = ReadReply(c, line);
  EXPECT_EQ(next.status, ReplyStatus::kOk);
  EXPECT_EQ(std::string(next.line), tc.next_reply);
}

// In the first case one receive can bring the reply, the message and the next reply together, so
// bytes beyond the first line must stay available to the line reader. The ".." line comes out with
// both dots.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyAroundMessage,
    testing::Values(BetweenCase{"MessageInTheReplysSegment",
                                {{"+OK 3 octets\r\nline 1\r\n\r\n..\r\n.\r\n+OK bye\r\n"}},
                                {"line 1", "", "..", "."},
                                "+OK bye"},
                    BetweenCase{"LfOfTheDotLineLate",
                                {{"+OK\r\nbody\r\n.\r"}, {"\n+OK deleted\r\n", 80ms}},
                                {"body", "."},
                                "+OK deleted"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The parameter is what the server sends before it falls silent: nothing, or the start of a line.
class ReadReplySilent : public LoopbackTest, public testing::WithParamInterface<std::string> {};

TEST_P(ReadReplySilent, GivesUpAfterTheIdleLimitWithoutSpinning) {
  net::Connection c = Client(300ms);
  auto feeder = Feed({{GetParam()}}, AfterFeed::kStaySilent);
  net::LineBuffer line;
  const auto cpu_before = CpuTime();
  const auto start = Clock::now();
  EXPECT_EQ(ReadReply(c, line).status, ReplyStatus::kClosed);
  const auto waited = Clock::now() - start;
  // Polling in a loop for the 300ms wait would use about that much processor time; a blocked wait
  // uses next to none.
  EXPECT_LT(CpuTime() - cpu_before, 100ms);
  // Slightly under the 300ms limit to allow for timer rounding, while the upper bound leaves room
  // for a busy machine.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3s);
  // Giving up does not discard the partial line: "+OK par" must still be in the buffer.
  EXPECT_EQ(std::string(line.text()), GetParam());
}

INSTANTIATE_TEST_SUITE_P(BeforeAndWithinTheLine, ReadReplySilent,
                         testing::Values(std::string(), std::string("+OK par")));

}  // namespace
}  // namespace nimbel::retrieval
