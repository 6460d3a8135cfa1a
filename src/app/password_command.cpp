// Running the password command: a child of ours, its standard output read to its first line.
#include "app/password_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "net/fd.h"
#include "present/server_words.h"

extern char** environ;

namespace nimbel::app {
namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  net::Fd out;  // the read end of its standard output
};

// posix_spawn with stdin /dev/null, stdout a pipe, and SIGPIPE back at its default (we ignore
// it, and an ignored signal stays ignored across exec). The shell leads a process group of its
// own, so that what it starts can be ended with it.
Child Start(const std::string& command) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  Child child{-1, net::Fd(ends[0])};
  net::Fd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  if (::posix_spawn(&child.pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv),
                    environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return child;
}

int MillisLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Reads to the end of its output, keeping the first line; false at the deadline.
bool ReadFirstLine(const net::Fd& out, Clock::time_point end, std::string& line, bool& ended) {
  char chunk[4096];
  for (;;) {
    pollfd p{out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, MillisLeft(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    if (ended) continue;  // the rest is drained so that the command never blocks on us
    const std::size_t lf = got.find('\n');
    line.append(got.substr(0, lf));
    // Past the limit the line is judged too long; the rest is drained all the same.
    ended = lf != std::string_view::npos || line.size() > kSecretLimit;
  }
}

// Reaps the child within the deadline; false when it is still running then.
bool Reap(pid_t pid, Clock::time_point end, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends a late child by its PID: its process group (the shell does not always exec the
// command, which would otherwise live on), then the shell itself, and reaps it.
void Kill(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

CommandResult Judge(int status, std::string& line) {
  if (WIFSIGNALED(status)) return {CommandOutcome::kSignal, WTERMSIG(status), {}};
  if (WEXITSTATUS(status) != 0) return {CommandOutcome::kExitStatus, WEXITSTATUS(status), {}};
  if (line.size() > kSecretLimit) return {CommandOutcome::kTooLong, 0, {}};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return {CommandOutcome::kEmpty, 0, {}};
  return {CommandOutcome::kOk, 0, std::move(line)};
}

std::string Reason(const CommandResult& result, std::chrono::milliseconds limit) {
  switch (result.outcome) {
    case CommandOutcome::kExitStatus:
      return "it ended with exit status " + std::to_string(result.status);
    case CommandOutcome::kSignal:
      return "it was ended by signal " + std::to_string(result.status);
    case CommandOutcome::kTimedOut:
      return "it did not end within " + std::to_string(limit.count() / 1000) + " seconds";
    case CommandOutcome::kEmpty:
      return "its first line was empty";
    case CommandOutcome::kTooLong:
      return "its first line was too long";
    default:
      return "it could not be started";
  }
}

}  // namespace

CommandResult RunPasswordCommand(const std::string& command, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  Child child = Start(command);
  if (child.pid < 0) return {};
  std::string line;
  bool ended = false;
  // Its output must have ended within the limit too: a command that leaves something holding
  // it open has not finished.
  const bool read = ReadFirstLine(child.out, end, line, ended);
  child.out.reset();
  int status = 0;
  if (!read || !Reap(child.pid, end, status)) {
    Kill(child.pid);
    return {CommandOutcome::kTimedOut, 0, {}};
  }
  return Judge(status, line);
}

void ShowCommandFailure(console::Console& console, std::string_view command,
                        const CommandResult& result, std::chrono::milliseconds limit) {
  console.Write("Oops!  The passwordcommand gave no password: " + Reason(result, limit) + ".");
  console.WriteLineEnd();
  constexpr std::string_view kLabel = "The command: ";
  console.Write(kLabel);
  console.Write(present::PrintableText(command, present::kScreenWidth - 1 - kLabel.size()));
  console.WriteLineEnd();
}

bool TakePasswordFromCommand(console::Console& console, retrieval::Settings& settings,
                             std::chrono::milliseconds limit) {
  CommandResult result = RunPasswordCommand(settings.passwordcommand, limit);
  if (result.outcome != CommandOutcome::kOk) {
    ShowCommandFailure(console, settings.passwordcommand, result, limit);
    return false;
  }
  settings.password = std::move(result.secret);
  return true;
}

}  // namespace nimbel::app
