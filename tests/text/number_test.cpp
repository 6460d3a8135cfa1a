/*
 * Checks reading and writing of 32-bit numbers as text, and the cut to 255 characters, against
 * fixed expectations. Parsing runs from a table, where a failing input must give value 0 as well
 * as its error position. A mismatch in an EXPECT check doesn't end the test, so the remaining rows
 * still run.
 */
#include <gtest/gtest.h>

#include <climits>
#include <utility>

#include "text/text.h"

namespace nimbel::text {
namespace {

struct NumberCase {
  const char* input;
  std::int32_t value;
  // 0 on success; one past the end when the text runs out, as 4 for three spaces.
  int error_position;
};

TEST(TextToNumber, FollowsTheOneNumberRule) {
  // Hex digits may fill all 32 bits, so -$FFFFFFFF negates -1 to 1; decimal digits stop at
  // 2147483647 for either sign.
  const NumberCase cases[] = {
      {"0", 0, 0},
      {"42", 42, 0},
      {"   7", 7, 0},
      {"+5", 5, 0},
      {"-12", -12, 0},
      {"03", 3, 0},
      {"2147483647", 2147483647, 0},
      {"-2147483647", -2147483647, 0},
      {"$ff", 255, 0},
      {"$FF", 255, 0},
      {"$7FFFFFFF", 2147483647, 0},
      {"$FFFFFFFF", -1, 0},
      {"$80000000", INT32_MIN, 0},
      {"-$10", -16, 0},
      {"-$FFFFFFFF", 1, 0},
      {"  -$a", -10, 0},
      // Failures: value 0 and the 1-based position of the first unusable character.
      {"", 0, 1},
      {"   ", 0, 4},
      {"+", 0, 2},
      {"-", 0, 2},
      {"$", 0, 2},
      {"-$", 0, 3},
      {"12a", 0, 3},
      {"12 ", 0, 3},
      {"\t1", 0, 1},
      {"2147483648", 0, 10},
      {"-2147483648", 0, 11},
      {"99999999999", 0, 10},
      {"$123456789", 0, 10},
      {"$12g", 0, 4},
      {"+-1", 0, 2},
      {"1.5", 0, 2},
      {"0x10", 0, 2},
  };
  for (const auto& c : cases) {
    const NumberResult r = TextToNumber(c.input);
    EXPECT_EQ(r.value, c.value) << '"' << c.input << '"';
    EXPECT_EQ(r.error_position, c.error_position) << '"' << c.input << '"';
    EXPECT_EQ(r.ok(), c.error_position == 0) << '"' << c.input << '"';
  }
}

TEST(NumberToText, WritesPlainDecimal) {
  // INT32_MIN is written in decimal although TextToNumber refuses that text.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "0"}, {7, "7"}, {-12, "-12"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(NumberToText(value), text) << value;
}

TEST(CutText, KeepsAtMost255Characters) {
  EXPECT_EQ(CutText(std::string(300, 'x')), std::string(255, 'x'));
  EXPECT_EQ(CutText(std::string(255, 'y')), std::string(255, 'y'));
  EXPECT_EQ(CutText("abc"), "abc");
}

}  // namespace
}  // namespace nimbel::text
