// The screen model's own console rules: attributes, wrap, scroll and control characters.
#include "console/screen_model.h"

#include <gtest/gtest.h>

namespace nimbel::console {
namespace {

// Foreground values carry blink in bit 4: 20 is 16 + 4, so it gives colour 4 and blink. A
// background keeps just its low three bits (13 & 7 = 5) and leaves blink alone, while the next
// foreground below 16 switches blink off again.
TEST(ScreenModel, AttributeRules) {
  ScreenModel screen;
  EXPECT_EQ(screen.attribute(), (Attribute{7, 0, false}));
  screen.SetForeground(20);
  EXPECT_EQ(screen.attribute(), (Attribute{4, 0, true}));
  screen.SetBackground(13);
  EXPECT_EQ(screen.attribute(), (Attribute{4, 5, true}));
  screen.SetForeground(15);
  EXPECT_EQ(screen.attribute(), (Attribute{15, 5, false}));
}

TEST(ScreenModel, ClearFillsInTheCurrentAttributeAndHomes) {
  ScreenModel screen;
  screen.Write("abc");
  screen.SetBackground(4);
  screen.ClearScreen();
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 1}));
  // Column 3 of row 1 held the "c", so it shows old text being erased, not just untouched cells
  // being filled.
  for (const auto& [column, row] : {std::pair{1, 1}, {80, 25}, {3, 1}}) {
    EXPECT_EQ(screen.cell(column, row).ch, ' ');
    EXPECT_EQ(screen.cell(column, row).attr.bg, 4);
  }
}

TEST(ScreenModel, MoveOutsideTheScreenIsIgnored) {
  ScreenModel screen;
  screen.MoveCursor(80, 25);
  EXPECT_EQ(screen.cursor(), (CursorPosition{80, 25}));
  // A bad move is dropped whole, not clamped: (81, 1) changes neither coordinate. Positions count
  // from 1, so 0 is already outside.
  for (const auto& [column, row] : {std::pair{0, 1}, {81, 1}, {1, 0}, {1, 26}, {-5, -5}}) {
    screen.MoveCursor(column, row);
    EXPECT_EQ(screen.cursor(), (CursorPosition{80, 25})) << column << "," << row;
  }
}

TEST(ScreenModel, WrapsAtTheLastColumn) {
  ScreenModel screen;
  screen.MoveCursor(79, 1);
  screen.Write("xyz");
  EXPECT_EQ(screen.cell(79, 1).ch, 'x');
  EXPECT_EQ(screen.cell(80, 1).ch, 'y');
  EXPECT_EQ(screen.cell(1, 2).ch, 'z');
  EXPECT_EQ(screen.cursor(), (CursorPosition{2, 2}));
}

TEST(ScreenModel, ScrollsAtTheBottomWithABlankRowInTheCurrentAttribute) {
  ScreenModel screen;
  screen.Write("top");
  screen.MoveCursor(1, 25);
  screen.Write("bottom");
  screen.SetBackground(2);
  // The cursor is already on row 25, so the line end moves every row up by one instead of moving
  // the cursor down.
  screen.WriteLineEnd();
  EXPECT_EQ(screen.RowText(1).substr(0, 3), "   ");  // "top" scrolled off
  EXPECT_EQ(screen.RowText(24).substr(0, 6), "bottom");
  EXPECT_EQ(screen.RowText(25), std::string(80, ' '));
  EXPECT_EQ(screen.cell(1, 25).attr.bg, 2);
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 25}));
  // Filling the last cell scrolls at once: the cursor never stands outside the screen.
  screen.MoveCursor(80, 25);
  screen.Write("!");
  EXPECT_EQ(screen.cell(80, 24).ch, '!');
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 25}));
}

TEST(ScreenModel, ControlCharactersActAndBellIsCounted) {
  ScreenModel screen;
  // Backspace at column 1 stays put, and elsewhere it moves without erasing: after "ab" two of
  // them return to column 1, where "c" replaces just the "a".
  screen.Write("\bab\b\bc\a\a");
  EXPECT_EQ(screen.RowText(1).substr(0, 3), "cb ");
  EXPECT_EQ(screen.cursor(), (CursorPosition{2, 1}));
  EXPECT_EQ(screen.bells(), 2);
  screen.Write("\nd\re");
  EXPECT_EQ(screen.cell(2, 2).ch, 'd');  // LF keeps the column
  EXPECT_EQ(screen.cell(1, 2).ch, 'e');
  // One entry is kept per Write call, with its control characters as they were passed.
  EXPECT_EQ(screen.writes(), (std::vector<std::string>{"\bab\b\bc\a\a", "\nd\re"}));
}

}  // namespace
}  // namespace nimbel::console
