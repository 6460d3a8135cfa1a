// The DATA text writer: awkward POP3 text in, exact SMTP bytes out, however it is cut.
#include "smtp/text.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbel::smtp {
namespace {

// A table case's name as its test's name.
template <class T>
std::string CaseName(const testing::TestParamInfo<T>& info) {
  return info.param.name;
}

struct Case {
  const char* name;
  std::string pop3;  // as the POP3 server sends it, "." line included
  std::string smtp;  // what goes out after DATA, without the final "."
  bool too_long = false;
  bool eight_bit = false;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

const Case kCases[] = {
    {"CrLfLines", "a\r\nb\r\n.\r\n", "a\r\nb\r\n"},
    {"LoneLfEndsLines", "a\nb\n.\n", "a\r\nb\r\n"},
    {"LoneCrEndsLine", "a\rb\r\n.\r\n", "a\r\nb\r\n"},
    {"CrCrLfIsTwoLineEnds", "a\r\r\n.\r\n", "a\r\n\r\n"},
    {"StuffedDotKept", "..x\r\n..\r\n.\r\n", "..x\r\n..\r\n"},
    {"DotAfterLoneCrIsStuffed", "a\r.\r\nb\r\n.\r\n", "a\r\n..\r\nb\r\n"},
    {"DotLineAfterLoneLfKeepsEnd", "a\n.\nlater\r\n", "a\r\n"},
    {"DotAfterLoneCrAtLineStartIsStuffed", "y\r\n\r.\r\nz\r\n.\r\n", "y\r\n\r\n..\r\nz\r\n"},
    {"DotThenLoneCrIsNoEnd", ".\rx\r\n.\r\n", "\r\nx\r\n"},
    {"UnstuffedDotGoesAsTheServerMeantIt", ".x\r\n.\r\n", "x\r\n"},
    {"EmptyMessage", ".\r\n", ""},
    {"EmptyLinesKept", "\r\n\r\n.\r\n", "\r\n\r\n"},
    {"BytesAfterEndIgnored", "a\r\n.\r\nRETR 2\r\n", "a\r\n"},
    {"LongestLineFits", Repeat('x', 998) + "\r\n.\r\n", Repeat('x', 998) + "\r\n"},
    {"StuffingNotCounted", "." + Repeat('.', 998) + "\r\n.\r\n", Repeat('.', 999) + "\r\n"},
    {"LineTooLong", Repeat('x', 999) + "\r\n.\r\n", Repeat('x', 999) + "\r\n", true},
    {"LoneCrSplitsLongLine", Repeat('x', 900) + "\r" + Repeat('y', 900) + "\r\n.\r\n",
     Repeat('x', 900) + "\r\n" + Repeat('y', 900) + "\r\n"},
    {"EightBit", "caf\xc3\xa9\r\n.\r\n", "caf\xc3\xa9\r\n", false, true},
    {"ZeroByteIsData", std::string("a\0b\r\n.\r\n", 8), std::string("a\0b\r\n", 5)},
};

// The case fed as one chunk, byte by byte, and in pieces of 2 and 3.
class SmtpText : public testing::TestWithParam<Case> {};

TEST_P(SmtpText, WritesExactBytesHoweverCut) {
  const Case& c = GetParam();
  for (const std::size_t piece : {c.pop3.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    TextState state;
    std::string out;
    for (std::size_t at = 0; at < c.pop3.size(); at += piece) {
      AppendSmtpText(state, std::string_view(c.pop3).substr(at, piece), out);
    }
    EXPECT_EQ(out, c.smtp) << "pieces of " << piece;
    EXPECT_TRUE(state.ended) << "pieces of " << piece;
    EXPECT_EQ(state.too_long, c.too_long) << "pieces of " << piece;
    EXPECT_EQ(state.eight_bit, c.eight_bit) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SmtpText, testing::ValuesIn(kCases), CaseName<SmtpText::ParamType>);

TEST(SmtpTextEnd, CutShortIsNotEnded) {
  TextState state;
  std::string out;
  AppendSmtpText(state, "a\r\n.", out);
  EXPECT_FALSE(state.ended);
  AppendSmtpText(state, "\r", out);
  EXPECT_FALSE(state.ended);
  EXPECT_EQ(out, "a\r\n");
}

}  // namespace
}  // namespace nimbel::smtp
