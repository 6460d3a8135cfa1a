// Chooses the console for standard output.
#include <unistd.h>

#include "console/console.h"
#include "console/output.h"
#include "console/plain.h"
#include "console/terminal.h"
#include "runtime/runtime.h"

namespace nimbel::console {
namespace {

// Pairs the console chosen for standard output with the exit hook that finishes it. EndTerminal
// writes the held bytes before the reset, because they may still contain colour changes.
void EndTerminal() {
  FinishStandardOutput();
  ResetTerminalAttributes();
}

}  // namespace

std::unique_ptr<Console> OpenConsole() {
  if (::isatty(STDOUT_FILENO) == 0) {
    runtime::SetExitHook(FinishStandardOutput);
    return std::make_unique<PlainConsole>(STDOUT_FILENO);
  }
  runtime::SetExitHook(EndTerminal);
  return std::make_unique<TerminalConsole>(STDOUT_FILENO);
}

}  // namespace nimbel::console
