// The console's terminal: whether a stream is one, and its window's size.
#pragma once

#include <optional>

#include "sys/files.h"

namespace nimbel::sys {

[[nodiscard]] bool IsTerminal(NativeHandle handle);

struct WindowSize {
  int columns = 0;
  int rows = 0;
};

// The window's size; nothing when `handle` is no terminal or the size is unknown (0).
[[nodiscard]] std::optional<WindowSize> TerminalSize(NativeHandle handle);

}  // namespace nimbel::sys
