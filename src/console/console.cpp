// Chooses the console for standard output.
#include <unistd.h>

#include "console/console.h"
#include "console/plain.h"
#include "console/terminal.h"
#include "runtime/runtime.h"

namespace nimbel::console {

std::unique_ptr<Console> OpenConsole() {
  if (::isatty(STDOUT_FILENO) == 0) return std::make_unique<PlainConsole>(STDOUT_FILENO);
  runtime::SetExitHook(ResetTerminalAttributes);
  return std::make_unique<TerminalConsole>(STDOUT_FILENO);
}

}  // namespace nimbel::console
