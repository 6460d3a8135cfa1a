// The console for output that is not a terminal (cron, a pipe, a log file): characters only.
#pragma once

#include <string_view>

#include "console/console.h"

namespace nimbel::console {

// Writes all of `bytes` to `fd`, retrying interrupted and short writes. A failed write ends
// the program with the runtime error report ("writing to the console"); never returns early.
void WriteAllToConsole(int fd, std::string_view bytes);

// Writes the characters and CR LF line ends to `fd` (not owned); colour changes, cursor moves
// and clearing write nothing.
class PlainConsole final : public Console {
 public:
  explicit PlainConsole(int fd) : fd_(fd) {}

  void ClearScreen() override {}
  void MoveCursor(int, int) override {}
  void SetForeground(int) override {}
  void SetBackground(int) override {}
  void Write(std::string_view text) override;
  void WriteLineEnd() override;

 private:
  int fd_;
};

}  // namespace nimbel::console
