// The terminal on POSIX: isatty and the window size ioctl.
#include "sys/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace nimbel::sys {

bool IsTerminal(NativeHandle handle) { return ::isatty(static_cast<int>(handle)) == 1; }

std::optional<WindowSize> TerminalSize(NativeHandle handle) {
  winsize ws{};
  if (::ioctl(static_cast<int>(handle), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return std::nullopt;
  }
  return WindowSize{ws.ws_col, ws.ws_row};
}

}  // namespace nimbel::sys
