// ANSI output for a terminal: clear, cursor moves and the PC palette as SGR codes.
#include "console/terminal.h"

#include <array>
#include <string>

#include "sys/terminal.h"

namespace nimbel::console {
namespace {

// PC colour bits are blue-green-red, ANSI's red-green-blue: swap red and blue.
constexpr std::array<int, 8> kAnsiOf = {0, 4, 2, 6, 1, 5, 3, 7};

struct WindowSize {
  int columns = 80;
  int rows = 25;
};

WindowSize QueryWindow(sys::NativeHandle out) {
  const auto size = sys::TerminalSize(out);
  if (!size) return {};
  return {size->columns, size->rows};
}

std::string Sgr(int code, std::string_view tail = "") {
  return "\x1b[" + std::to_string(code) + std::string(tail) + "m";
}

}  // namespace

void TerminalConsole::ClearScreen() { out_.Put("\x1b[2J\x1b[H"); }

void TerminalConsole::MoveCursor(int column, int row) {
  // Asked again on each move, so no size is kept here that a resize could make stale.
  const WindowSize window = QueryWindow(out_.handle());
  if (column < 1 || row < 1 || column > window.columns || row > window.rows) return;
  out_.Put("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
}

void TerminalConsole::SetForeground(int v) {
  const int colour = v & 15;
  const int base = colour < 8 ? 30 : 90;
  // v = 12 gives 90 + kAnsiOf[4] = 91 with ";25", bright red and steady; v = 20 leaves colour 4
  // and gives 31 with ";5", red and blinking. Blink is stated each time, so an earlier one does
  // not linger.
  out_.Put(Sgr(base + kAnsiOf[static_cast<std::size_t>(colour & 7)], v > 15 ? ";5" : ";25"));
}

void TerminalConsole::SetBackground(int v) {
  // v = 9 is cut to 1 and gives 40 + 4 = 44, blue.
  out_.Put(Sgr(40 + kAnsiOf[static_cast<std::size_t>(v & 7)]));
}

void TerminalConsole::Write(std::string_view text) { out_.Put(text); }

void TerminalConsole::WriteLineEnd() { out_.Put("\r\n"); }

void TerminalConsole::Flush() { out_.Flush(); }

// Bypasses the console's held bytes, so those must be written before this call.
void ResetTerminalAttributes() { WriteQuietly(sys::StandardOutput(), kAttributeReset); }

}  // namespace nimbel::console
