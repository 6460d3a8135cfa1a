// Locks on POSIX: flock, and a bounded wait that blocks in flock until a timer interrupts it.
#include "sys/lock.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace nimbel::sys {
namespace {

int Fd(const File& file) { return static_cast<int>(file.native()); }

// After the deadline the timer goes on ticking at this interval: a tick that lands between the
// check of the deadline and the blocking call is followed by another, so the wait stays bounded.
constexpr std::chrono::milliseconds kTick{50};

void Interrupt(int) {}

timespec SpecOf(std::chrono::nanoseconds n) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(n);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((n - seconds).count())};
}

// A timer that sends SIGALRM to this thread alone at the deadline, then every kTick; the
// handler is installed without SA_RESTART so that a blocking flock returns EINTR. Both are
// put back as they were when it ends.
class Alarm {
 public:
  explicit Alarm(const Deadline& deadline) {
    struct sigaction action {};
    action.sa_handler = Interrupt;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, &old_) != 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    created_ = true;
    const auto first = std::chrono::milliseconds{std::max(WaitMillis(deadline), 1)};
    const itimerspec when{SpecOf(kTick), SpecOf(first)};
    armed_ = ::timer_settime(timer_, 0, &when, nullptr) == 0;
  }
  ~Alarm() {
    if (created_) ::timer_delete(timer_);
    ::sigaction(SIGALRM, &old_, nullptr);
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  [[nodiscard]] bool armed() const { return armed_; }

 private:
  struct sigaction old_ {};
  timer_t timer_{};
  bool created_ = false;
  bool armed_ = false;
};

// Blocks in flock; each interruption (the alarm's ticks) checks the deadline.
Locked BlockUntilLocked(const File& file, const Deadline& deadline) {
  for (;;) {
    if (::flock(Fd(file), LOCK_EX) == 0) return {LockState::kHeld, 0};
    if (errno != EINTR) return {LockState::kFailed, errno};
    if (deadline.passed()) return {LockState::kTaken, EWOULDBLOCK};
  }
}

}  // namespace

Locked TryLock(const File& file) {
  for (;;) {
    if (::flock(Fd(file), LOCK_EX | LOCK_NB) == 0) return {LockState::kHeld, 0};
    if (errno == EWOULDBLOCK) return {LockState::kTaken, EWOULDBLOCK};
    if (errno != EINTR) return {LockState::kFailed, errno};
  }
}

Locked LockWithin(const File& file, const Deadline& deadline) {
  const Locked now = TryLock(file);
  if (now.state != LockState::kTaken || deadline.passed()) return now;
  if (deadline.never()) return BlockUntilLocked(file, deadline);
  const Alarm alarm(deadline);
  if (!alarm.armed()) return {LockState::kFailed, errno};
  return BlockUntilLocked(file, deadline);
}

void Unlock(const File& file) { ::flock(Fd(file), LOCK_UN); }

}  // namespace nimbel::sys
