/*
 * Checks case folding, space stripping, token splitting and character replacement on short literal
 * texts. TakeToken and ReplaceChar change the caller's string, so their tests also look at what it
 * holds afterwards; the others are judged by their result alone.
 */
#include <gtest/gtest.h>

#include "text/strings.h"

namespace nimbel::text {
namespace {

TEST(UpperCaseText, FoldsAsciiLettersOnly) {
  EXPECT_EQ(UpperCaseText("popServer"), "POPSERVER");
  // '{' directly follows 'z' in ASCII, so it guards the upper end of the folded range.
  EXPECT_EQ(UpperCaseText("\xE9z9{"), "\xE9Z9{");
}

TEST(EqualNoCase, ComparesWholeTextsWithoutCase) {
  EXPECT_TRUE(EqualNoCase("LogOn", "logon"));
  EXPECT_FALSE(EqualNoCase("logon ", "logon"));
  EXPECT_TRUE(EqualNoCase("", ""));
  // These bytes differ by 0x20, like ASCII case pairs, yet must stay distinct.
  EXPECT_FALSE(EqualNoCase("\xE9", "\xC9"));
}

TEST(StripSpaces, RemovesOnlyOuterSpaces) {
  EXPECT_EQ(StripSpaces("    "), "");
  EXPECT_EQ(StripSpaces(""), "");
  EXPECT_EQ(StripSpaces(" a b "), "a b");
  EXPECT_EQ(StripSpaces("\tab\t"), "\tab\t");
  EXPECT_EQ(StripLeadingSpaces("  a "), "a ");
  EXPECT_EQ(StripTrailingSpaces("  a "), "  a");
}

struct TokenCase {
  char separator;
  const char* text;
  const char* token;
  const char* rest;
};

TEST(TakeToken, SplitsAtTheFirstSeparatorOnly) {
  const TokenCase cases[] = {
      {' ', "deleteafter YES", "deleteafter", "YES"},
      {' ', "+OK 2 320", "+OK", "2 320"},
      {' ', "2 320", "2", "320"},
      {'.', "10.0.0.1", "10", "0.0.1"},
      {' ', "word", "word", ""},
      {' ', "", "", ""},
      {' ', "one   two", "one", "  two"},
      {' ', " lead", "", "lead"},
  };
  for (const auto& c : cases) {
    // TakeToken cuts the token and one separator off this copy, so "one   two" keeps two leading
    // spaces.
    std::string text = c.text;
    EXPECT_EQ(TakeToken(c.separator, text), c.token) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(ReplaceChar, ReplacesInPlaceKeepingLength) {
  std::string s = "\ta\tb\t";
  ReplaceChar(s, '\t', ' ');
  EXPECT_EQ(s, " a b ");
  ReplaceChar(s, ' ', ' ');
  EXPECT_EQ(s, " a b ");
}

}  // namespace
}  // namespace nimbel::text
