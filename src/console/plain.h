// The console for output that is not a terminal (cron, a pipe, a log file): characters only.
#pragma once

#include <string_view>

#include "console/console.h"
#include "console/output.h"

namespace nimbel::console {

// Writes the characters and CR LF line ends to `out` (not owned); colour changes, cursor moves
// and clearing write nothing.
class PlainConsole final : public Console {
 public:
  explicit PlainConsole(sys::NativeHandle out) : out_(out) {}

  void ClearScreen() override {}
  void MoveCursor(int, int) override {}
  void SetForeground(int) override {}
  void SetBackground(int) override {}
  void Write(std::string_view text) override { out_.Put(text); }
  void WriteLineEnd() override { out_.Put("\r\n"); }
  void Flush() override { out_.Flush(); }

 private:
  ConsoleOutput out_;
};

}  // namespace nimbel::console
