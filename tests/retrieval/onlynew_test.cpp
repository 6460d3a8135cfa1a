// Which messages are new: the UIDL listing's rules, read from a real socket, and the state a
// run leaves behind.
#include "retrieval/onlynew.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/id_lists.h"
#include "support/loopback.h"

namespace nimbel::retrieval {
namespace {

using namespace std::chrono_literals;
using namespace state;

TEST(ParseUidlLine, TakesOnlyTheExpectedNumberAndARealId) {
  struct Case {
    std::string line;
    std::int32_t expected;
    std::optional<std::string> id;  // none: refused
  };
  const std::vector<Case> cases = {
      {"1 whqtswO00WBw418f9t5JxYwZ", 1, "whqtswO00WBw418f9t5JxYwZ"},
      {"12 " + std::string(70, '~'), 12, std::string(70, '~')},
      {"12 " + std::string(71, 'x'), 12, {}},
      {"2 a", 1, {}},      // not the next number
      {"1 a b", 1, {}},    // a space in the id
      {"1 a\tb", 1, {}},   // a control character
      {"1 a\x7f", 1, {}},  // DEL
      {"1  a", 1, {}},     // two blanks: the id would start with one
      {"1 ", 1, {}},       // no id
      {"1", 1, {}},        // no blank
      {"+1 a", 1, {}},     // only digits make a number
      {"$1 a", 1, {}},
      {"99999999999 a", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto id = ParseUidlLine(c.line, c.expected);
    EXPECT_EQ(id ? std::optional<std::string>(*id) : std::nullopt, c.id);
  }
}

// Serves `segments` on a loopback connection and reads the listing for a STAT count of `count`.
UidListing Listing(std::vector<test::Segment> segments, std::int32_t count) {
  test::LoopbackPair pair = test::MakeLoopbackPair();
  EXPECT_TRUE(pair.client.valid());
  test::Feeder feeder(std::move(pair.server), std::move(segments), test::AfterFeed::kStaySilent);
  net::Connection c = net::MakeConnection(sys::Socket(pair.client.release()), 2s);
  net::LineBuffer line;
  return ReadUidListing(c, line, count);
}

TEST(ReadUidListing, TakesTheListingAsItArrives) {
  const UidListing listing =
      Listing({{"1 aa\r\n2 b"}, {"b\r\n3 cc\r", 20ms}, {"\n.\r\n", 20ms}}, 3);
  EXPECT_EQ(listing.problem, UidlProblem::kNone);
  EXPECT_EQ(Listed(listing.ids), (std::vector<std::string>{"aa", "bb", "cc"}));
}

TEST(ReadUidListing, RefusesAListingThatBreaksTheRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::int32_t count;
    UidlProblem problem;
    std::size_t line;
  };
  const std::vector<Case> cases = {
      {"an id of 71", "1 a\r\n2 " + std::string(71, 'x') + "\r\n.\r\n", 2, UidlProblem::kBadLine,
       2},
      {"a space", "1 a b\r\n.\r\n", 1, UidlProblem::kBadLine, 1},
      {"out of order", "2 b\r\n1 a\r\n.\r\n", 2, UidlProblem::kBadLine, 1},
      {"fewer than STAT", "1 a\r\n.\r\n", 2, UidlProblem::kCount, 0},
      {"more than STAT", "1 a\r\n2 b\r\n.\r\n", 1, UidlProblem::kCount, 2},
      {"one id twice", "1 a\r\n2 a\r\n.\r\n", 2, UidlProblem::kDuplicate, 0},
      {"a line past 4096 bytes", "1 " + std::string(5000, 'x') + "\r\n.\r\n", 1,
       UidlProblem::kBadLine, 1},
      {"silent before the end", "1 a\r\n", 1, UidlProblem::kClosed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UidListing listing = Listing({{c.bytes}}, c.count);
    EXPECT_EQ(listing.problem, c.problem);
    EXPECT_EQ(listing.line, c.line);
  }
}

TEST(NewMessages, AreTheUnseenInServerOrderAndTheStateFollowsTheServer) {
  const IdList server = Ids({"m5", "m1", "m9", "m3"});
  const IdList seen = SortedIds(Ids({"m1", "m3", "gone"}));
  EXPECT_EQ(NewNumbers(server, seen), (std::vector<std::int32_t>{1, 3}));
  // Kept on the server: every id there is now fetched; "gone" is no longer there.
  EXPECT_EQ(Listed(NextState(server, seen, Deletion::kKept)),
            (std::vector<std::string>{"m5", "m1", "m9", "m3"}));
  // Deleted: the ones fetched now leave with their messages.
  EXPECT_EQ(Listed(NextState(server, seen, Deletion::kDeleted)),
            (std::vector<std::string>{"m1", "m3"}));
}

TEST(NewMessages, FiftyThousandIdsWithTenNewTakeLittleTime) {
  IdList server;
  IdList old;
  for (int i = 0; i < 50000; ++i) {
    const std::string id = "000" + std::to_string(i * 40503 % 50000) + "4f3a1c2b";
    AddId(server, id);
    if (i % 5000 != 1) AddId(old, id);
  }
  const auto start = std::chrono::steady_clock::now();
  const IdList seen = SortedIds(old);
  const std::vector<std::int32_t> fresh = NewNumbers(server, seen);
  ASSERT_TRUE(UniqueIds(server));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fresh.size(), 10u);
  EXPECT_EQ(fresh.front(), 2);
  // A quadratic lookup would take seconds here.
  EXPECT_LT(took, 1s);
  ::testing::Test::RecordProperty(
      "lookup_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace nimbel::retrieval
