// The progress screen's texts as the tests expect them, and a check that works on any screen.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retrieval/screen.h"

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
    {retrieval::kConnectRow, retrieval::kStepColumn, "Connecting to 127.0.0.1..."},
    {retrieval::kConnectRow, retrieval::kResultColumn, "Connected!"},
    {retrieval::kUserRow, retrieval::kStepColumn, "Sending username... "},
    {retrieval::kUserRow, retrieval::kResultColumn, "Accepted!"},
    {retrieval::kPasswordRow, retrieval::kStepColumn, "Sending password... "},
    {retrieval::kPasswordRow, retrieval::kResultColumn, "Accepted!"},
    {retrieval::kCountRow, retrieval::kStepColumn, "Checking for mail... "},
    {retrieval::kCountRow, retrieval::kResultColumn, "2 New messages!"},
    {retrieval::kMessageRow, retrieval::kResultColumn, "Getting Message  2"}};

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
