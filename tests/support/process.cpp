// Running a program as a child process with its output captured and a hard deadline.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

namespace nimbel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The write ends matter to the parent too: a pipe reports end of file only when its last writer is
// gone, so StartProcess must let its own copies close on return, or DrainOutput would run to the
// deadline.
struct Pipe {
  test::Fd read;
  test::Fd write;
};

Pipe MakePipe() {
  std::array<int, 2> fds{};
  // Close-on-exec, so children started meanwhile by other threads do not hold our ends.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  return {test::Fd(fds[0]), test::Fd(fds[1])};
}

// In the child, between fork and exec: only async-signal-safe calls.
void PlaceDescriptor(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the program would
  // start without that descriptor; clearing the flags keeps it open. A real dup2 copy starts with
  // the flag clear.
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

[[noreturn]] void ExecChild(const std::vector<char*>& argv, const ProcessOptions& options,
                            const Pipe& out, const Pipe& err, const std::string& failure) {
  PlaceDescriptor(out.write.get(), STDOUT_FILENO);
  PlaceDescriptor(err.write.get(), STDERR_FILENO);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The program starts as from a shell, whatever the test runner ignores.
  ::signal(SIGPIPE, SIG_DFL);
  if (options.stdin_mode == Stdin::kClosed) {
    ::close(STDIN_FILENO);
  } else {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) PlaceDescriptor(null, STDIN_FILENO);
  }
  // A failed chdir skips the exec and ends in the same message and status 127 as a failed execv,
  // which returns only on failure. Standard error is already the pipe here, so the message reaches
  // ProcessResult::err.
  if (options.directory.empty() || ::chdir(options.directory.c_str()) == 0) {
    ::execv(argv[0], argv.data());
  }
  ssize_t ignored = ::write(STDERR_FILENO, failure.data(), failure.size());
  static_cast<void>(ignored);
  ::_exit(127);
}

// Reads what is ready on one pipe; closes our end once the child's side is closed.
void ReadSome(test::Fd& fd, std::string& into) {
  std::array<char, 65536> buffer{};
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n > 0) {
    // One read per call, so a child flooding one pipe cannot keep DrainOutput from the other or
    // from its deadline check. EINTR and EAGAIN leave the descriptor open for the next poll.
    into.append(buffer.data(), static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

int MillisecondsLeft(Clock::time_point deadline) {
  // Rounding up turns 0.3 ms left into 1, not into the 0 that callers take as expired. A passed
  // deadline gives 0 rather than a negative number, which poll would treat as no timeout.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads both pipes until the child has closed them; false when the deadline came first.
bool DrainOutput(test::Fd& out, test::Fd& err, Clock::time_point deadline, ProcessResult& result) {
  while (out.valid() || err.valid()) {
    const int wait = MillisecondsLeft(deadline);
    if (wait == 0) return false;
    // Once one pipe is closed its entry must hold a negative descriptor, which poll skips. The
    // zeroed revents also keep an interrupted poll from looking like ready data.
    std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) return false;
    // Tests for any event, not just POLLIN: a closed pipe may report POLLHUP alone, and only the
    // read that returns 0 then closes our end and lets the loop finish.
    if (fds[0].revents != 0) ReadSome(out, result.out);
    if (fds[1].revents != 0) ReadSome(err, result.err);
  }
  return true;
}

// Reaps the child without blocking past the deadline; false when it is still running then.
bool AwaitExit(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Checked before the time, so a child that ended just at the deadline still counts as ended.
    // Errors such as ECHILD also stop the wait, since no status can come any more.
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (MillisecondsLeft(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void KillAndReap(pid_t pid, int& status) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void DecodeStatus(int status, ProcessResult& result) {
  // Only one of the two applies to an ended child and the other field keeps its default: exit
  // status 3 gives exit_code 3 and signal 0, a SIGKILL gives exit_code -1 and signal 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, test::Fd out, test::Fd err, Clock::time_point end)
    : pid_(pid), out_(std::move(out)), err_(std::move(err)), deadline_(end) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      deadline_(other.deadline_) {}

ChildProcess::~ChildProcess() {
  int status = 0;
  if (pid_ > 0) KillAndReap(pid_, status);
}

ChildProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  // Everything the child needs is made before fork: it may not allocate after it.
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into `strings`, so that vector must be complete before this loop and stay
  // unchanged until the exec; growing it would move the texts.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string failure =
      "cannot execute " + program + " in " + options.directory.string() + "\n";
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  const auto deadline = Clock::now() + options.deadline;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) ExecChild(argv, options, out, err, failure);
  return ChildProcess(pid, std::move(out.read), std::move(err.read), deadline);
}

ProcessResult WaitProcess(ChildProcess& child) {
  ProcessResult result;
  int status = 0;
  // Output is drained before the exit is awaited, because a child blocked on a full pipe would
  // never exit. A descendant that keeps the pipes open holds the drain until the deadline even
  // after the child itself has ended.
  const bool ended = DrainOutput(child.out_, child.err_, child.deadline_, result) &&
                     AwaitExit(child.pid_, child.deadline_, status);
  if (!ended) {
    result.timed_out = true;
    KillAndReap(child.pid_, status);
  }
  // The pid is reaped and may be reused by the system, so the destructor must no longer signal it.
  child.pid_ = -1;
  child.out_.reset();
  child.err_.reset();
  DecodeStatus(status, result);
  return result;
}

std::string ReadOutputLine(ChildProcess& child, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = Clock::now() + limit;
  while (!line.ends_with('\n') && child.out_.valid()) {
    pollfd ready{child.out_.get(), POLLIN, 0};
    if (::poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) break;
    char byte = 0;
    // Reads single bytes so that nothing after the LF is consumed; the rest stays in the pipe for
    // WaitProcess. A partial line cut off by the limit or by end of file is dropped.
    if (::read(child.out_.get(), &byte, 1) != 1) break;
    line += byte;
  }
  return line.ends_with('\n') ? line : "";
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ChildProcess child = StartProcess(program, args, options);
  return WaitProcess(child);
}

bool Reaped(pid_t pid) {
  int status = 0;
  const pid_t result = ::waitpid(pid, &status, WNOHANG);
  return result == pid || (result < 0 && errno == ECHILD);
}

bool WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Reaped(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ProcessEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain ")", so the state letter is
  // looked for after the last one: "12 (a) b) Z 1" gives ") Z". If the file has vanished the line
  // is empty and the answer is false, until the next kill probe fails.
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end, 3, ") Z") == 0;
}

// Unlike WaitEnded this reaps nothing, so it also suits processes that are not our children, and a
// child's status stays available to whoever waits for it.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ProcessEnded(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace nimbel::test
