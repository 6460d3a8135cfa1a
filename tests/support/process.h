// Running a program as a child process with its output captured and a hard deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fd.h"

namespace nimbel::test {

enum class Stdin { kNull, kClosed };  // /dev/null, or no descriptor 0 at all

struct ProcessOptions {
  std::filesystem::path directory{};  // the child's working directory; empty: the caller's
  Stdin stdin_mode = Stdin::kNull;
  std::chrono::milliseconds deadline = std::chrono::seconds(30);  // from the start
};

struct ProcessResult {
  int exit_code = -1;      // the exit status; -1 when a signal ended the child
  int signal = 0;          // the signal that ended the child; 0 when it exited
  bool timed_out = false;  // the deadline passed and the child was killed with SIGKILL
  std::string out;         // everything it wrote to standard output
  std::string err;         // everything it wrote to standard error
};

// A started child whose standard output and standard error are pipes to us. A child that was
// not waited for is killed (SIGKILL) and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, test::Fd out, test::Fd err, std::chrono::steady_clock::time_point end);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

 private:
  friend ProcessResult WaitProcess(ChildProcess& child);
  friend std::string ReadOutputLine(ChildProcess& child, std::chrono::milliseconds limit);
  pid_t pid_;
  test::Fd out_;
  test::Fd err_;
  std::chrono::steady_clock::time_point deadline_;
};

// Starts `program` with `args` as argv[1] onwards, SIGPIPE at its default; the child is killed
// when the thread that started it ends, so that no child outlives a crashed test. Throws
// std::system_error when no child can be started; a program that cannot be executed exits with 127
// and says why on standard error.
[[nodiscard]] ChildProcess StartProcess(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& options = {});

// Collects the child's output until it has ended, killing it at the deadline. Call once; the
// child's pipes are only read here, so a child that writes much must be waited for soon.
ProcessResult WaitProcess(ChildProcess& child);

// Reads the child's standard output through its first LF (included), waiting at most `limit`;
// "" when no whole line comes. What it reads is not in WaitProcess's result.
std::string ReadOutputLine(ChildProcess& child, std::chrono::milliseconds limit);

// StartProcess, then WaitProcess.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// True once our child `pid` has ended and is reaped (now, or before).
[[nodiscard]] bool Reaped(pid_t pid);
// Waits up to `limit` for Reaped(pid); false when the child still runs.
bool WaitEnded(pid_t pid, std::chrono::milliseconds limit);

// True when `pid` has ended: it is gone, or a zombie that nobody has reaped yet.
[[nodiscard]] bool ProcessEnded(pid_t pid);
// Waits up to `limit` for ProcessEnded(pid).
[[nodiscard]] bool EndsWithin(pid_t pid, std::chrono::milliseconds limit);

}  // namespace nimbel::test
