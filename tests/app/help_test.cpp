// The help screen on the screen model: a cleared screen, then the nine lines.
#include "app/help.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "console/screen_model.h"

namespace nimbel::app {
namespace {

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
  const std::string lines[] = {
      "         Nimbel v 1.0",
      "         ------------",
      " Written by: Tamsworth",
      "",
      "?   - This screen ",
      "",
      "There are no other command lines. :)  Read the nimbel.doc",
      "file for help.  Or see my web page at: ",
      NIMBEL_DOC_PATH,
  };
  for (int row = 1; row <= 9; ++row) EXPECT_EQ(screen.RowText(row), Row(lines[row - 1])) << row;
  for (int row = 10; row <= console::kModelRows; ++row) EXPECT_EQ(screen.RowText(row), Row(""));
  EXPECT_EQ(screen.cursor(), (console::CursorPosition{1, 10}));
  EXPECT_EQ(screen.bells(), 0);
}

}  // namespace
}  // namespace nimbel::app
