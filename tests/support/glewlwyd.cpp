// A private Glewlwyd for tests: prepared and set up by run-glewlwyd.sh, run as our child.
#include "support/glewlwyd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sockets.h"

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

// Starts `glewlwyd --config-file=DIR/NAME`, its output in DIR/NAME.out; -1 on failure.
pid_t Launch(const fs::path& dir, const std::string& name) {
  const std::string config = "--config-file=" + (dir / name).string();
  const std::string out = (dir / (name + ".out")).string();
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

// The two lines `prepare` prints: the port, and the plain instance's (the same without TLS).
bool ParsePorts(const std::string& out, std::uint16_t& port, std::uint16_t& plain_port) {
  const auto number = [](const std::string& text) {
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    return static_cast<std::uint16_t>(value <= 65535 ? value : 0);
  };
  const std::size_t lf = out.find('\n');
  port = number(out);
  plain_port = lf + 1 < out.size() ? number(out.substr(lf + 1)) : port;
  return port != 0 && plain_port != 0;
}

// SIGTERM, a bounded wait, then SIGKILL; `pid` is -1 afterwards.
void End(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!WaitEnded(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    WaitEnded(pid, std::chrono::seconds(5));
  }
  pid = -1;
}

}  // namespace

Glewlwyd::~Glewlwyd() { Stop(); }

std::string Glewlwyd::Start(const GlewlwydOptions& options) {
  try {
    dir_.emplace();
  } catch (const std::system_error& e) {
    return std::string("no scratch directory: ") + e.what();
  }
  std::string why;
  std::vector<std::string> args = {"prepare", dir_->path().string(), "--access-seconds",
                                   std::to_string(options.access_seconds)};
  if (options.tls) args.push_back("--tls");
  const auto ports = RunScript(args, why);
  if (!ports) return why;
  if (!ParsePorts(*ports, port_, plain_port_)) return "no ports from prepare: " + *ports;
  tls_ = options.tls;
  pid_ = Launch(dir_->path(), "glewlwyd.conf");
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  if (!RunScript({"configure", dir_->path().string(), std::to_string(port_)}, why)) {
    Stop();
    return why + ReadFile(dir_->path() / "glewlwyd.conf.out");
  }
  return tls_ ? StartPlain() : "";
}

// The introspecting instance, started once the plugin is in the database.
std::string Glewlwyd::StartPlain() {
  plain_pid_ = Launch(dir_->path(), "glewlwyd-plain.conf");
  if (plain_pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  for (int i = 0; i < 100; ++i) {
    if (ConnectLoopback(plain_port_).valid()) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return "the plain instance did not listen: " + ReadFile(dir_->path() / "glewlwyd-plain.conf.out");
}

std::string Glewlwyd::url(const std::string& endpoint) const {
  return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) +
         "/api/oidc/" + endpoint;
}

std::string Glewlwyd::cafile() const { return tls_ ? (dir_->path() / "ca.pem").string() : ""; }

std::string Glewlwyd::introspection_url() const {
  return "http://nimbel-dovecot:introspect@127.0.0.1:" + std::to_string(plain_port_) +
         "/api/oidc/introspect";
}

std::string Glewlwyd::Approve(const std::string& user_code) const {
  std::string why;
  return RunScript({"approve", dir_->path().string(), std::to_string(port_), user_code}, why) ? ""
                                                                                              : why;
}

void Glewlwyd::Stop() {
  End(plain_pid_);
  End(pid_);
}

std::string Glewlwyd::Log() const { return dir_ ? ReadFile(dir_->path() / "glewlwyd.log") : ""; }

}  // namespace nimbel::test
