// The progress screen's texts as the tests expect them, and a check that works on any screen.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel::test {

// A text expected at `column` of `row` (from 1), pipe codes already removed.
struct ScreenText {
  int row;
  int column;
  std::string text;
};

// The screen after a successful run against 127.0.0.1 with two messages.
inline const std::vector<ScreenText> kTwoMessageScreen = {{1, 1, "NimBel  ver: 1.0 by: Tamsworth"},
                                                          {10, 10, "Connecting to 127.0.0.1..."},
                                                          {10, 50, "Connected!"},
                                                          {11, 10, "Sending username... "},
                                                          {11, 50, "Accepted!"},
                                                          {12, 10, "Sending password... "},
                                                          {12, 50, "Accepted!"},
                                                          {13, 10, "Checking for mail... "},
                                                          {13, 50, "2 New messages!"},
                                                          {14, 50, "Getting Message  2"}};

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
