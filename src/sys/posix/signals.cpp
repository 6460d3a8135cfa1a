// Start-up on POSIX: the standard descriptors, core dumps, SIGPIPE, and the ending signals.
#include "sys/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "sys/posix/forward.h"

namespace nimbel::sys {
namespace posix {
namespace {

volatile std::sig_atomic_t forward_group = 0;

}  // namespace

void SetForwardGroup(int group) { forward_group = group; }
int ForwardGroup() { return forward_group; }

}  // namespace posix

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set before any handler is installed and never changed after: safe to read in the handler.
std::string_view end_bytes;

// Only async-signal-safe calls. SA_RESETHAND has put the default action back and SA_NODEFER
// leaves the signal unblocked, so raise() ends the process here, by this signal.
void PassOnAndEnd(int signal_number) {
  const int group = posix::forward_group;
  if (group > 0 && signal_number != SIGQUIT) ::kill(-group, signal_number);
  if (!end_bytes.empty()) {
    static_cast<void>(::write(STDOUT_FILENO, end_bytes.data(), end_bytes.size()));
  }
  ::raise(signal_number);
}

bool Ignored(int signal_number) {
  struct sigaction old {};
  return ::sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

void OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open: this is `fd`.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void ForbidCoreDumps() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // Also keeps other processes of the same user from reading our memory through ptrace.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void EndBySignals(std::string_view on_end) {
  end_bytes = on_end;
  for (const int signal_number : kEndingSignals) {
    if (Ignored(signal_number)) continue;
    struct sigaction action {};
    action.sa_handler = PassOnAndEnd;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    // Another of them arriving meanwhile waits, so the end is written once.
    sigemptyset(&action.sa_mask);
    for (const int other : kEndingSignals) {
      if (other != signal_number) sigaddset(&action.sa_mask, other);
    }
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace nimbel::sys
