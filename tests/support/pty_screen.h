// Runs a program in a pseudo-terminal and lets libvterm judge what it drew.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::test {

// Colour numbers are the PC palette (0-15), mapped back from the ANSI index the terminal
// holds; -1 is the terminal's default colour, -2 a colour outside the 16 (RGB, 256-colour).
inline constexpr int kDefaultColour = -1;
inline constexpr int kOtherColour = -2;

struct ScreenCell {
  char32_t ch = U' ';  // a blank for an empty cell
  int fg = kDefaultColour;
  int bg = kDefaultColour;
  bool blink = false;
};

struct Pen {
  int fg = kDefaultColour;
  int bg = kDefaultColour;
  bool blink = false;
  bool bold = false;
  bool reverse = false;
  bool underline = false;
  // True when no attribute differs from the terminal's default (after SGR 0).
  bool IsDefault() const;
};

// The terminal's state after a byte stream: every cell, the cursor and the pen.
struct Screen {
  int columns = 0;
  int rows = 0;
  std::vector<ScreenCell> cells;  // row-major
  int cursor_column = 1;          // from 1
  int cursor_row = 1;             // from 1
  Pen pen;

  // The cell at `column`, `row` (from 1); both must be on the screen.
  const ScreenCell& cell(int column, int row) const;
  // The row's characters, trailing blanks included; a character above 255 shows as '?'.
  std::string RowText(int row) const;
};

// Feeds `bytes` to a fresh xterm-like libvterm of the given size, 8-bit (not UTF-8).
Screen RenderBytes(std::string_view bytes, int columns = 80, int rows = 25);

struct PtyOptions {
  std::string working_directory;  // empty: the current one
  int columns = 80;
  int rows = 25;
  std::chrono::milliseconds deadline{20000};
  // When set: once the output holds `signal_after` (and it is not empty), `signal` is sent to
  // the program, once.
  std::string signal_after{};
  int signal = 0;
};

struct PtyRun {
  bool started = false;  // false: no pty or no fork; `error` says why and nothing ran
  std::string error;
  bool timed_out = false;  // the deadline passed and the child was killed
  int exit_code = -1;      // -1 when the child did not exit normally
  int signal = 0;          // the signal that ended it, if one did
  std::string output;      // every byte the program wrote, unchanged (no output processing)
  Screen screen;           // RenderBytes of `output` at the pty's size
};

// Runs `path` with `args` (argv[1]...) in a new pty with TERM=xterm and reads all it writes
// until it exits or the deadline passes (then kills it by PID). Blocks; start any server the
// program needs before calling.
PtyRun RunInPty(const std::string& path, const std::vector<std::string>& args,
                const PtyOptions& options = {});

}  // namespace nimbel::test
