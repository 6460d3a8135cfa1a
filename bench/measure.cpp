// Runs one command and reports its wall time, user+sys CPU time and peak RSS, like GNU time's
// %e %U+%S %M but in microseconds: the bench's runs are short, and 10 ms steps would hide them.
//
//   measure OUT [--limit SECONDS] COMMAND [ARG...]
//       Writes "wall_s cpu_s peak_rss_kib status" to OUT; status is the command's exit status,
//       or 128 + the signal that ended it. With --limit the command gets SIGTERM after SECONDS
//       (the limit itself is no failure). Exits with the command's status.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Waits for `child`, sending SIGTERM once `limit` has passed (a zero limit never does).
int Reap(pid_t child, std::chrono::milliseconds limit, rusage& usage) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool signalled = false;
  int status = 0;
  for (;;) {
    const pid_t done = ::wait4(child, &status, limit.count() > 0 ? WNOHANG : 0, &usage);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (!signalled && limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGTERM);
      signalled = true;
    }
    if (limit.count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: measure OUT [--limit SECONDS] COMMAND [ARG...]\n", stderr);
    return 1;
  }
  const char* out_path = argv[1];
  int first = 2;
  std::chrono::milliseconds limit{0};
  if (std::string_view(argv[2]) == "--limit" && argc > 4) {
    limit = std::chrono::milliseconds(std::atol(argv[3]) * 1000);
    first = 4;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "measure: %s: %s\n", argv[first], std::strerror(errno));
    std::_Exit(127);
  }
  if (child < 0) return 2;
  rusage usage{};
  const int status = Reap(child, limit, usage);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const int code = status < 0            ? 2
                   : WIFEXITED(status)   ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : 2;
  std::FILE* out = std::fopen(out_path, "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%.6f %.6f %ld %d\n", wall.count(),
               Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss, code);
  std::fclose(out);
  return code;
}
