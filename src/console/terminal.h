// The console for a terminal: ANSI sequences, held until the program is about to wait.
#pragma once

#include <string_view>

#include "console/console.h"
#include "console/output.h"

namespace nimbel::console {

// Writes to `out` (not owned). PC colours map to ANSI SGR codes; the terminal's own default
// attribute stands until the first colour is set. A failed write ends the program with the
// runtime error report.
class TerminalConsole final : public Console {
 public:
  explicit TerminalConsole(sys::NativeHandle out) : out_(out) {}

  void ClearScreen() override;
  // Writes nothing for a position outside the window (80x25 when the size is unknown).
  void MoveCursor(int column, int row) override;
  void SetForeground(int v) override;
  void SetBackground(int v) override;
  void Write(std::string_view text) override;
  void WriteLineEnd() override;
  void Flush() override;

 private:
  ConsoleOutput out_;
};

// The terminal's attribute reset (SGR 0).
inline constexpr std::string_view kAttributeReset = "\x1b[0m";

// Writes the attribute reset (SGR 0) to standard output, ignoring any failure: the runtime
// exit hook of the terminal console, so no way out leaves the shell coloured.
void ResetTerminalAttributes();

}  // namespace nimbel::console
