// Commands of the operator's: /bin/sh -c in a process group of its own, with a time limit.
#pragma once

#include <string_view>
#include <utility>

#include "sys/deadline.h"
#include "sys/files.h"

namespace nimbel::sys {

// A child process and its group; ending the object ends (and reaps) a child still running.
class Process {
 public:
  Process() = default;
  Process(NativeHandle id, File waiter) : id_(id), waiter_(std::move(waiter)) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] bool running() const { return id_ != kNoHandle; }
  [[nodiscard]] NativeHandle id() const { return id_; }
  [[nodiscard]] const File& waiter() const { return waiter_; }
  // Marks the child reaped.
  void Forget();

 private:
  NativeHandle id_ = kNoHandle;
  File waiter_;  // becomes ready when the child ends
};

// The command's standard input and output; standard error is always ours.
struct CommandStreams {
  const File* input = nullptr;  // read from its current position; the null device when null
  bool output_pipe = false;     // its output on a pipe (Started::output); else ours
};

struct [[nodiscard]] Started {
  Process process;
  File output;  // the pipe's read end, when asked for
  int error = 0;
};

// Starts `/bin/sh -c command` leading a process group of its own, SIGPIPE at its default.
// While it runs, SIGINT, SIGTERM and SIGHUP that end this program reach its group first.
[[nodiscard]] Started StartCommand(std::string_view command, const CommandStreams& streams);

enum class Ending { kExited, kSignalled, kTimedOut, kFailed };

struct [[nodiscard]] ProcessEnd {
  Ending how = Ending::kFailed;
  int code = 0;  // the exit status, the signal, or the error number of a failed wait
};

// Waits until the child ends or `deadline` passes (kTimedOut: it still runs, not reaped).
[[nodiscard]] ProcessEnd WaitWithin(Process& process, const Deadline& deadline);

// Ends the child's whole group and the child itself at once (SIGKILL), and reaps the child.
void EndProcessGroup(Process& process);

}  // namespace nimbel::sys
