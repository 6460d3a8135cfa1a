// The progress screen's texts as the tests expect them, and a check that works on any screen.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "present/screen.h"

namespace nimbel::test {

// A text expected at `column` of `row` (from 1), pipe codes already removed.
struct ScreenText {
  int row;
  int column;
  std::string text;
};

// The screen after a successful run against 127.0.0.1 with two messages.
inline const std::vector<ScreenText> kTwoMessageScreen = {
    {1, 1, "NimBel  ver: 1.0 by: Tamsworth"},
    {present::kConnectRow, present::kStepColumn, "Connecting to 127.0.0.1..."},
    {present::kConnectRow, present::kResultColumn, "Connected!"},
    {present::kUserRow, present::kStepColumn, "Sending username... "},
    {present::kUserRow, present::kResultColumn, "Accepted!"},
    {present::kPasswordRow, present::kStepColumn, "Sending password... "},
    {present::kPasswordRow, present::kResultColumn, "Accepted!"},
    {present::kCountRow, present::kStepColumn, "Checking for mail... "},
    {present::kCountRow, present::kResultColumn, "2 New messages!"},
    {present::kMessageRow, present::kResultColumn, "Getting Message  2"}};

// Checks each text on `screen`: a screen model or a libvterm screen (anything with RowText).
template <typename AnyScreen>
void ExpectScreenTexts(const AnyScreen& screen, const std::vector<ScreenText>& texts) {
  for (const auto& t : texts) {
    const std::string row = screen.RowText(t.row);
    EXPECT_EQ(row.substr(static_cast<std::size_t>(t.column - 1), t.text.size()), t.text)
        << "row " << t.row << ": [" << row << "]";
  }
}

}  // namespace nimbel::test
