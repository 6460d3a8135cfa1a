// The in-memory screen: the console's rules applied to a grid of cells.
#include "console/screen_model.h"

#include <algorithm>

namespace nimbel::console {
namespace {

// Applies console calls to a grid of cells while logging them. Write sends printable characters to
// Put, which stores the cell and advances the cursor, and both wrapping and line ends go through
// LineFeed, which scrolls at the bottom. The cursor therefore stays on the screen between calls,
// and Put can index the grid without a check.
std::size_t Index(int one_based) { return static_cast<std::size_t>(one_based - 1); }

}  // namespace

ScreenModel::ScreenModel(Attribute start) : attr_(start) {
  for (auto& row : grid_) row.fill(Cell{' ', attr_});
}

void ScreenModel::ClearScreen() {
  operations_.push_back("Clear");
  for (auto& row : grid_) row.fill(Cell{' ', attr_});
  cursor_ = {};
}

void ScreenModel::MoveCursor(int column, int row) {
  operations_.push_back("Move(" + std::to_string(column) + "," + std::to_string(row) + ")");
  // The call is already recorded by now, so an ignored move still shows up in the operations.
  if (column < 1 || row < 1 || column > kModelColumns || row > kModelRows) return;
  cursor_ = {column, row};
}

void ScreenModel::SetForeground(int v) {
  operations_.push_back("Fg(" + std::to_string(v) + ")");
  // 20 gives foreground 4 with blink; 4 gives the same colour and clears blink.
  attr_.fg = v & 15;
  attr_.blink = v > 15;
}

void ScreenModel::SetBackground(int v) {
  operations_.push_back("Bg(" + std::to_string(v) + ")");
  attr_.bg = v & 7;
}

void ScreenModel::Write(std::string_view text) {
  operations_.push_back("Write(" + std::string(text) + ")");
  writes_.emplace_back(text);
  for (const char ch : text) {
    switch (ch) {
      case '\r':
        cursor_.column = 1;
        break;
      case '\n':
        LineFeed();
        break;
      case '\b':
        // Backspace only moves the cursor: it erases nothing and stops at column 1.
        cursor_.column = std::max(1, cursor_.column - 1);
        break;
      case '\a':
        ++bells_;
        break;
      default:
        Put(ch);
    }
  }
}

void ScreenModel::WriteLineEnd() {
  operations_.push_back("LineEnd");
  cursor_.column = 1;
  LineFeed();
}

const Cell& ScreenModel::cell(int column, int row) const {
  return grid_[Index(row)][Index(column)];
}

std::string ScreenModel::RowText(int row) const {
  std::string text;
  for (const Cell& c : grid_[Index(row)]) text += c.ch;
  return text;
}

void ScreenModel::Put(char ch) {
  grid_[Index(cursor_.row)][Index(cursor_.column)] = Cell{ch, attr_};
  // Wrapping is immediate: a character in column 80 of row 25 scrolls the screen at once.
  if (++cursor_.column > kModelColumns) {
    cursor_.column = 1;
    LineFeed();
  }
}

void ScreenModel::LineFeed() {
  if (cursor_.row < kModelRows) {
    ++cursor_.row;
    return;
  }
  // Rows 2 to 25 move up one; the emptied bottom row takes the current attribute, not the starting
  // one.
  std::move(grid_.begin() + 1, grid_.end(), grid_.begin());
  grid_.back().fill(Cell{' ', attr_});
}

}  // namespace nimbel::console
