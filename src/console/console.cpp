// Chooses the console for standard output.
#include "console/console.h"
#include "console/output.h"
#include "console/plain.h"
#include "console/terminal.h"
#include "runtime/runtime.h"
#include "sys/terminal.h"

namespace nimbel::console {
namespace {

// Held output goes first: it can contain colour changes, and the reset, which is written directly
// and not through the holder, would be undone by any of them that reached the terminal later.
void EndTerminal() {
  FinishStandardOutput();
  ResetTerminalAttributes();
}

}  // namespace

std::unique_ptr<Console> OpenConsole() {
  if (!sys::IsTerminal(sys::StandardOutput())) {
    runtime::SetExitHook(FinishStandardOutput);
    return std::make_unique<PlainConsole>(sys::StandardOutput());
  }
  runtime::SetExitHook(EndTerminal);
  return std::make_unique<TerminalConsole>(sys::StandardOutput());
}

}  // namespace nimbel::console
