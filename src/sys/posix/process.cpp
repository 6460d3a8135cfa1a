// Commands on POSIX: posix_spawn into a new process group, watched through a pidfd.
#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/posix/forward.h"
#include "sys/posix/wait.h"

extern char** environ;

namespace nimbel::sys {
namespace {

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The ending signals held back from the spawn until the group is known to the handler, so
// none that arrives meanwhile misses the child.
class HoldEndingSignals {
 public:
  HoldEndingSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : kForwarded) sigaddset(&held, s);
    ::pthread_sigmask(SIG_BLOCK, &held, &old_);
  }
  ~HoldEndingSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HoldEndingSignals(const HoldEndingSignals&) = delete;
  HoldEndingSignals& operator=(const HoldEndingSignals&) = delete;
  [[nodiscard]] const sigset_t& old() const { return old_; }

 private:
  sigset_t old_{};
};

// Its own group (so that its time limit ends all it started), the signal mask we had, and
// SIGPIPE at its default (we ignore it, and an ignored signal stays ignored across exec).
int Spawn(const std::string& command, int input, int output, const sigset_t& mask, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input < 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  const int err =
      ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return err;
}

// Readable once the child has ended: the wait that takes a deadline without a sleep loop.
File WatchChild(pid_t pid) { return File(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool Reap(pid_t pid, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
  }
}

int Pid(const Process& p) { return static_cast<int>(p.id()); }

}  // namespace

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, kNoHandle)), waiter_(std::move(other.waiter_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (running()) EndProcessGroup(*this);
    id_ = std::exchange(other.id_, kNoHandle);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

Process::~Process() {
  if (running()) EndProcessGroup(*this);
}

void Process::Forget() {
  if (posix::ForwardGroup() == Pid(*this)) posix::SetForwardGroup(0);
  id_ = kNoHandle;
  waiter_.Reset();
}

Started StartCommand(std::string_view command, const CommandStreams& streams) {
  int ends[2] = {-1, -1};
  if (streams.output_pipe && ::pipe2(ends, O_CLOEXEC) != 0) return {{}, {}, errno};
  File read_end(ends[0]);
  const File write_end(ends[1]);
  const int input = streams.input != nullptr ? static_cast<int>(streams.input->native()) : -1;
  const HoldEndingSignals hold;
  pid_t pid = -1;
  if (const int err = Spawn(std::string(command), input, ends[1], hold.old(), pid); err != 0) {
    return {{}, {}, err};
  }
  File waiter = WatchChild(pid);
  const int watch_error = waiter.valid() ? 0 : errno;
  Process process(pid, std::move(waiter));
  posix::SetForwardGroup(pid);
  if (watch_error != 0) return {{}, {}, watch_error};  // ended by the Process going out
  return {std::move(process), std::move(read_end), 0};
}

ProcessEnd WaitWithin(Process& process, const Deadline& deadline) {
  if (!process.running()) return {Ending::kFailed, ECHILD};
  const auto ready = posix::WaitFor(static_cast<int>(process.waiter().native()), POLLIN, deadline);
  if (ready == posix::Readiness::kTimedOut) return {Ending::kTimedOut, 0};
  int status = 0;
  const bool reaped = Reap(Pid(process), status);
  const int err = errno;
  process.Forget();
  if (!reaped) return {Ending::kFailed, err};
  if (WIFSIGNALED(status)) return {Ending::kSignalled, WTERMSIG(status)};
  return {Ending::kExited, WEXITSTATUS(status)};
}

void EndProcessGroup(Process& process) {
  if (!process.running()) return;
  // The shell does not always exec the command, which would otherwise live on.
  ::kill(-Pid(process), SIGKILL);
  ::kill(Pid(process), SIGKILL);
  int status = 0;
  static_cast<void>(Reap(Pid(process), status));
  process.Forget();
}

}  // namespace nimbel::sys
