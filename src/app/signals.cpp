// Standard descriptors at start, and ending by a signal with the terminal's attributes reset.
#include "app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "console/terminal.h"

namespace nimbel::app {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set before any handler is installed and never changed after: safe to read in the handler.
bool reset_terminal = false;

// Only async-signal-safe calls. SA_RESETHAND has put the default action back and SA_NODEFER
// leaves the signal unblocked, so raise() ends the process here, by this signal.
void ResetAndEnd(int signal_number) {
  if (reset_terminal) {
    const auto reset = console::kAttributeReset;
    static_cast<void>(::write(STDOUT_FILENO, reset.data(), reset.size()));
  }
  ::raise(signal_number);
}

bool Ignored(int signal_number) {
  struct sigaction old {};
  return ::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open: this is `fd`.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void EndBySignalsWithTheTerminalReset() {
  // The console is a terminal exactly when standard output is one (console::OpenConsole).
  reset_terminal = ::isatty(STDOUT_FILENO) == 1;
  for (const int signal_number : kEndingSignals) {
    if (Ignored(signal_number)) continue;
    struct sigaction action {};
    action.sa_handler = ResetAndEnd;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    // Another of them arriving meanwhile waits, so the reset is written once.
    sigemptyset(&action.sa_mask);
    for (const int other : kEndingSignals) {
      if (other != signal_number) sigaddset(&action.sa_mask, other);
    }
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace nimbel::app
