// A private Glewlwyd for tests: prepared and set up by run-glewlwyd.sh, run as our child.
#include "support/glewlwyd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process.h"

namespace nimbel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path Script() { return fs::path(__FILE__).parent_path() / "glewlwyd" / "run-glewlwyd.sh"; }

// run-glewlwyd.sh with `args`; its standard output, or nullopt with `why` set.
std::optional<std::string> RunScript(const std::vector<std::string>& args, std::string& why) {
  std::vector<std::string> argv = {"bash", Script().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    ProcessResult r = RunProcess("/usr/bin/env", argv, {.deadline = std::chrono::seconds(30)});
    if (r.exit_code == 0) return r.out;
    why = "run-glewlwyd.sh " + args[0] + " failed: " + r.err;
  } catch (const std::system_error& e) {
    why = std::string("cannot run run-glewlwyd.sh: ") + e.what();
  }
  return std::nullopt;
}

// Starts `glewlwyd --config-file=DIR/glewlwyd.conf`, its output in DIR/stdout.log; -1 on failure.
pid_t Launch(const fs::path& dir) {
  const std::string config = "--config-file=" + (dir / "glewlwyd.conf").string();
  const std::string out = (dir / "stdout.log").string();
  std::vector<char*> argv = {const_cast<char*>("glewlwyd"), const_cast<char*>(config.c_str()),
                             nullptr};
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (null_fd < 0 || out_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
      ::dup2(out_fd, 2) < 0)
    ::_exit(126);
  // A test process that dies leaves no server behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

bool WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

Glewlwyd::~Glewlwyd() { Stop(); }

std::string Glewlwyd::Start(int access_seconds) {
  try {
    dir_.emplace();
  } catch (const std::system_error& e) {
    return std::string("no scratch directory: ") + e.what();
  }
  std::string why;
  const auto port = RunScript(
      {"prepare", dir_->path().string(), "--access-seconds", std::to_string(access_seconds)}, why);
  if (!port) return why;
  port_ = static_cast<std::uint16_t>(std::stoi(*port));
  pid_ = Launch(dir_->path());
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  if (RunScript({"configure", dir_->path().string(), std::to_string(port_)}, why)) return "";
  Stop();
  return why + ReadFile(dir_->path() / "stdout.log");
}

std::string Glewlwyd::url(const std::string& endpoint) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/oidc/" + endpoint;
}

std::string Glewlwyd::introspection_url() const {
  return "http://nimbel-dovecot:introspect@127.0.0.1:" + std::to_string(port_) +
         "/api/oidc/introspect";
}

std::string Glewlwyd::Approve(const std::string& user_code) const {
  std::string why;
  return RunScript({"approve", dir_->path().string(), std::to_string(port_), user_code}, why) ? ""
                                                                                              : why;
}

void Glewlwyd::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitEnded(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    WaitEnded(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

std::string Glewlwyd::Log() const { return dir_ ? ReadFile(dir_->path() / "glewlwyd.log") : ""; }

}  // namespace nimbel::test
