// The pipe colour code renderer on the screen model: characters, attributes and runs.
#include "console/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/screen_model.h"

namespace nimbel::console {
namespace {

// Not the model's light grey on black, so a reset and "colours before the call" both show.
constexpr Attribute kBefore{14, 1, false};

// The mask keeps the index within the 16 digits; 14 gives "E", the foreground of kBefore in the
// tables below.
std::string HexDigit(int v) { return std::string(1, "0123456789ABCDEF"[v & 15]); }

// Row 1's first `n` cells as three strings: characters, foregrounds, backgrounds (hex).
struct RowCells {
  std::string chars, fg, bg;
};

// Columns and rows count from 1, and cell() takes the column first. The strings run in step: the
// same index in chars, fg and bg is the same cell.
RowCells ReadRow(const ScreenModel& screen, std::size_t n, int row = 1) {
  RowCells r;
  for (int column = 1; column <= static_cast<int>(n); ++column) {
    const Cell& c = screen.cell(column, row);
    r.chars += c.ch;
    r.fg += HexDigit(c.attr.fg);
    r.bg += HexDigit(c.attr.bg);
  }
  return r;
}

// One text with what it must leave behind, seen three ways: the cells, the calls made on the
// screen, and the attribute that later output would get.
struct RenderCase {
  const char* what;
  std::string text;
  std::string chars;  // row 1 as shown
  std::string fg;     // one hex digit per shown character
  std::string bg;
  std::vector<std::string> operations;
  Attribute after;  // the attribute left in force
};

// A bar and the two characters after it are a code if the pair reads as a number from 0 to 31. 1
// to 15 set the foreground and 16 to 31 the background, the number modulo 8: 23 gives 7, 24 gives
// 0. 0 sets background 0 and foreground 7. A sign, a leading blank or a $ for hex is accepted, so
// "$F" is 15. Other pairs, such as 32, 99 or -1, are printed as they stand.
TEST(PipeWrite, RendersCodesCellByCell) {
  // After an unknown pair just the bar counts as text, and the search goes on with the next
  // character. In "||07x" the first bar has the pair "|0" and is printed; the second has "07" and
  // sets colour 7 for the x. In the literal mode case, bar 0E 0F starts the mode and bar 0F 0E
  // ends it, and neither is shown; "|12" and "|cr" between them stay text. That literal is split
  // before "A12" because A would otherwise be read as part of the hex escape.
  const RenderCase cases[] = {
      {"bad login line",
       "|12BAD |15username.",
       "BAD username.",
       "CCCCFFFFFFFFF",
       "1111111111111",
       {"Fg(12)", "Write(BAD )", "Fg(15)", "Write(username.)"},
       {15, 1}},
      {"bar before a code", "||07x", "|x", "E7", "11", {"Write(|)", "Fg(7)", "Write(x)"}, {7, 1}},
      {"bar inside an unknown pair",
       "|a|07x",
       "|ax",
       "EE7",
       "111",
       {"Write(|a)", "Fg(7)", "Write(x)"},
       {7, 1}},
      {"99 is printed", "|99 red", "|99 red", "EEEEEEE", "1111111", {"Write(|99 red)"}, kBefore},
      {"32 is printed", "|32x", "|32x", "EEEE", "1111", {"Write(|32x)"}, kBefore},
      {"minus one is printed", "|-1x", "|-1x", "EEEE", "1111", {"Write(|-1x)"}, kBefore},
      {"minus zero resets",
       "a|-0b",
       "ab",
       "E7",
       "10",
       {"Write(a)", "Bg(0)", "Fg(7)", "Write(b)"},
       {7, 0}},
      {"00 resets", "a|00b", "ab", "E7", "10", {"Write(a)", "Bg(0)", "Fg(7)", "Write(b)"}, {7, 0}},
      {"hex digit", "|$Fx", "x", "F", "1", {"Fg(15)", "Write(x)"}, {15, 1}},
      {"plus sign", "|+4x", "x", "4", "1", {"Fg(4)", "Write(x)"}, {4, 1}},
      {"blank and digit", "| 9x", "x", "9", "1", {"Fg(9)", "Write(x)"}, {9, 1}},
      {"digit and blank is text", "|9 x", "|9 x", "EEEE", "1111", {"Write(|9 x)"}, kBefore},
      {"two blanks are text", "|  x", "|  x", "EEEE", "1111", {"Write(|  x)"}, kBefore},
      {"backgrounds wrap at 24",
       "|23a|16b|31c|24d|18e",
       "abcde",
       "EEEEE",
       "70702",
       {"Bg(7)", "Write(a)", "Bg(0)", "Write(b)", "Bg(7)", "Write(c)", "Bg(0)", "Write(d)", "Bg(2)",
        "Write(e)"},
       {14, 2}},
      {"upper-case CR is text",
       "a|CRb|Crc",
       "a|CRb|Crc",
       "EEEEEEEEE",
       "111111111",
       {"Write(a|CRb|Crc)"},
       kBefore},
      {"literal mode",
       "|\x0e\x0f"
       "A|12B|cr|\x0f\x0e|12C",
       "A|12B|crC",
       "EEEEEEEEC",
       "111111111",
       {"Write(A|12B|cr)", "Fg(12)", "Write(C)"},
       {12, 1}},
      {"bar last", "ab|", "ab|", "EEE", "111", {"Write(ab|)"}, kBefore},
      {"bar second-last", "ab|1", "ab|1", "EEEE", "1111", {"Write(ab|1)"}, kBefore},
      {"bar alone", "|", "|", "E", "1", {"Write(|)"}, kBefore},
      {"text ends in a code", "word|07", "word", "EEEE", "1111", {"Write(word)", "Fg(7)"}, {7, 1}},
      {"codes only", "|15|20", "", "", "", {"Fg(15)", "Bg(4)"}, {15, 4}},
      {"other bytes pass",
       "x\xb0\x01y",
       "x\xb0\x01y",
       "EEEE",
       "1111",
       {"Write(x\xb0\x01y)"},
       kBefore},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenModel screen(kBefore);
    PipeWrite(screen, c.text);
    const RowCells row = ReadRow(screen, c.chars.size());
    EXPECT_EQ(row.chars, c.chars);
    EXPECT_EQ(row.fg, c.fg);
    EXPECT_EQ(row.bg, c.bg);
    // The cell after the expected text must still be blank, so a stray character printed at the
    // end is found.
    EXPECT_EQ(screen.cell(static_cast<int>(c.chars.size()) + 1, 1).ch, ' ');
    // The cells cannot show how they were written. The list of operations also fixes that plain
    // text goes out in one run and that no needless colour call is made.
    EXPECT_EQ(screen.operations(), c.operations);
    EXPECT_EQ(screen.attribute(), c.after);
  }
}

TEST(PipeWriteLn, WorkedExampleEndsTheLineInLightGrey) {
  ScreenModel screen(kBefore);
  // |15 colours the C and |07 the nine characters after it, hence one F and nine 7s. The text goes
  // out in two writes, split at the second code.
  PipeWriteLn(screen, "|15C|07onnected!");
  const RowCells row = ReadRow(screen, 10);
  EXPECT_EQ(row.chars, "Connected!");
  EXPECT_EQ(row.fg, "F777777777");
  EXPECT_EQ(screen.writes(), (std::vector<std::string>{"C", "onnected!"}));
  EXPECT_EQ(screen.operations().back(), "LineEnd");
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 2}));
  // Code 07 changes the foreground alone, so background 1 from before the call remains.
  EXPECT_EQ(screen.attribute(), (Attribute{7, 1, false}));
}

TEST(PipeWrite, LineBreakCodeSplitsTheTextAtItsPlace) {
  ScreenModel screen(kBefore);
  // The lower-case pair "cr" ends the line where it stands. Colour 12, set just before it, holds
  // across the break and colours "cd" at the start of row 2, which leaves the cursor in column 3.
  PipeWrite(screen, "ab|12|crcd");
  EXPECT_EQ(screen.operations(),
            (std::vector<std::string>{"Write(ab)", "Fg(12)", "LineEnd", "Write(cd)"}));
  EXPECT_EQ(ReadRow(screen, 2, 1).fg, "EE");
  const RowCells second = ReadRow(screen, 2, 2);
  EXPECT_EQ(second.chars, "cd");
  EXPECT_EQ(second.fg, "CC");
  EXPECT_EQ(screen.cursor(), (CursorPosition{3, 2}));
}

TEST(PipeWrite, EmptyTextTouchesNothing) {
  ScreenModel screen(kBefore);
  PipeWrite(screen, "");
  EXPECT_TRUE(screen.operations().empty());
  // Without text there is still a line to end, but no colour is set.
  PipeWriteLn(screen, "");
  EXPECT_EQ(screen.operations(), (std::vector<std::string>{"LineEnd"}));
  EXPECT_EQ(screen.attribute(), kBefore);
}

TEST(PipeWrite, LastCodeColoursLaterPlainOutput) {
  ScreenModel screen(kBefore);
  // "Connecting to " fills columns 1 to 14 in colour 7. The closing |11 has no text of its own; it
  // colours what the plain Write puts in column 15 and after.
  PipeWrite(screen, "|15C|07onnecting to |11");
  screen.Write("pop.example");
  EXPECT_EQ(screen.cell(15, 1).ch, 'p');
  EXPECT_EQ(screen.cell(15, 1).attr.fg, 11);
  EXPECT_EQ(screen.cell(14, 1).attr.fg, 7);
}

TEST(PipeWrite, ResetClearsBlinkAndOrderIsBackgroundFirst) {
  // The start differs from the reset state in foreground, background and blink, so a part that was
  // left alone would show in the cell.
  ScreenModel screen(Attribute{3, 5, true});
  PipeWrite(screen, "|00x");
  EXPECT_EQ(screen.operations(), (std::vector<std::string>{"Bg(0)", "Fg(7)", "Write(x)"}));
  EXPECT_EQ(screen.cell(1, 1).attr, (Attribute{7, 0, false}));
}

TEST(PipeWrite, LiteralModeEndsWithTheCall) {
  ScreenModel screen(kBefore);
  // The first call starts literal mode and does not end it. If the mode outlived the call, the
  // second would print "|12x" instead of a coloured x.
  PipeWrite(screen, "|\x0e\x0f");
  PipeWrite(screen, "|12x");
  EXPECT_EQ(screen.cell(1, 1).ch, 'x');
  EXPECT_EQ(screen.cell(1, 1).attr.fg, 12);
}

TEST(PipeWrite, WorksOnTheFirst255Characters) {
  ScreenModel screen(kBefore);
  // The cut leaves the bar as the last character, so it has no pair and is printed.
  PipeWrite(screen, std::string(254, 'a') + "|12b");
  EXPECT_EQ(screen.writes(), (std::vector<std::string>{std::string(254, 'a') + "|"}));
  EXPECT_EQ(screen.attribute(), kBefore);
}

}  // namespace
}  // namespace nimbel::console
