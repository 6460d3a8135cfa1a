// An 80x25 text screen in memory that follows the console's rules, for tests and fuzzing.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"

namespace nimbel::console {

inline constexpr int kModelColumns = 80;
inline constexpr int kModelRows = 25;

struct Attribute {
  int fg = 7;  // 0-15
  int bg = 0;  // 0-7
  bool blink = false;
  bool operator==(const Attribute&) const = default;
};

struct Cell {
  char ch = ' ';
  Attribute attr;
};

struct CursorPosition {
  int column = 1;  // from 1
  int row = 1;     // from 1
  bool operator==(const CursorPosition&) const = default;
};

// Every character takes the attribute in force when it is written. Writing wraps at the
// last column and scrolls at the bottom row; CR, LF, BS act, BEL is counted and not shown.
// Each call is also recorded, so tests can see how output reached the console.
class ScreenModel final : public Console {
 public:
  // A blank screen in `start` (light grey on black unless given), cursor at column 1, row 1.
  ScreenModel() : ScreenModel(Attribute{}) {}
  explicit ScreenModel(Attribute start);

  void ClearScreen() override;
  void MoveCursor(int column, int row) override;
  void SetForeground(int v) override;
  void SetBackground(int v) override;
  void Write(std::string_view text) override;
  void WriteLineEnd() override;

  // The cell at `column`, `row` (from 1); both must be on the screen.
  const Cell& cell(int column, int row) const;
  // The 80 characters of `row` (from 1), trailing blanks included.
  std::string RowText(int row) const;
  CursorPosition cursor() const { return cursor_; }
  Attribute attribute() const { return attr_; }
  int bells() const { return bells_; }
  // The text of every Write call, in order.
  const std::vector<std::string>& writes() const { return writes_; }
  // Every call in order: "Clear", "Move(c,r)", "Fg(v)", "Bg(v)", "Write(text)", "LineEnd".
  const std::vector<std::string>& operations() const { return operations_; }

 private:
  void Put(char ch);
  void LineFeed();

  std::array<std::array<Cell, kModelColumns>, kModelRows> grid_{};
  CursorPosition cursor_;
  Attribute attr_;
  int bells_ = 0;
  std::vector<std::string> writes_;
  std::vector<std::string> operations_;
};

}  // namespace nimbel::console
