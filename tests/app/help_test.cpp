// The help screen on the screen model: a cleared screen, then the nine lines.
#include "app/help.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "console/screen_model.h"
#include "support/help_screen.h"

namespace nimbel::app {
namespace {

// Fills the screen model with marks, runs the help writer on it and checks that the first
// operation is a clear and that the help text then stands in the top rows with nothing else left.
// Row pads an expected line with spaces to the model's width, because whole rows are compared.
std::string Row(std::string text) {
  text.resize(console::kModelColumns, ' ');
  return text;
}

TEST(ShowHelp, WritesTheNineLinesOnAClearedScreen) {
  console::ScreenModel screen;
  for (int row = 1; row <= console::kModelRows; ++row) screen.Write("########");
  const std::size_t before = screen.operations().size();
  ShowHelp(screen);
  ASSERT_GT(screen.operations().size(), before);
  EXPECT_EQ(screen.operations()[before], "Clear");
  std::vector<std::string> lines = test::kHelpScreenLines;
  // The path of the manual is set at build time, so it is added here as the last line.
  lines.push_back(NIMBEL_DOC_PATH);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int row = static_cast<int>(i) + 1;
    EXPECT_EQ(screen.RowText(row), Row(lines[i])) << row;
  }
  for (int row = 10; row <= console::kModelRows; ++row) EXPECT_EQ(screen.RowText(row), Row(""));
  EXPECT_EQ(screen.cursor(), (console::CursorPosition{1, 10}));
  EXPECT_EQ(screen.bells(), 0);
}

}  // namespace
}  // namespace nimbel::app
