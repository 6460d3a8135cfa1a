// The text console the whole program writes to, behind a small interface so tests read it.
#pragma once

#include <memory>
#include <string_view>

namespace nimbel::console {

// Colours are numbers of the 16-colour PC text-mode palette. Positions count from 1.
// Output may be held until Flush: the program flushes before every wait and on every way out
// (the exit hook), so the screen is whole whenever it can be looked at for longer than a
// moment. A failed write ends the program with the runtime error report.
class Console {
 public:
  virtual ~Console() = default;
  // Fills the screen with blanks in the current attribute; cursor to column 1, row 1.
  virtual void ClearScreen() = 0;
  // A position outside the screen leaves the cursor where it is.
  virtual void MoveCursor(int column, int row) = 0;
  // v up to 15 sets the foreground and clears blink; above 15: v mod 16 with blink on.
  virtual void SetForeground(int v) = 0;
  // Keeps v mod 8.
  virtual void SetBackground(int v) = 0;
  // Plain characters at the cursor in the current attribute; CR, LF, BS and BEL act.
  virtual void Write(std::string_view text) = 0;
  // Carriage return and line feed.
  virtual void WriteLineEnd() = 0;
  // Everything written so far reaches the screen.
  virtual void Flush() {}
};

// The console for standard output: a terminal console when it is a tty, else plain text.
std::unique_ptr<Console> OpenConsole();

}  // namespace nimbel::console
