// A private Dovecot POP3 server for tests: its own configuration, account and Maildir.
#include "support/dovecot.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/pop3_client.h"
#include "support/process.h"
#include "support/sockets.h"

namespace nimbel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The directories of PATH come first, in order, then the sbin ones, which an ordinary user's PATH
// often lacks. The first executable "dovecot" wins. Empty PATH entries are skipped.
std::optional<std::filesystem::path> FindDovecot() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "dovecot";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::uint16_t FreePort() {
  const test::Fd probe = ListenLoopback(0);
  return probe.valid() ? LocalPort(probe.get()) : 0;
}

// A blocking connection to the numeric address `ip` at `port`; invalid when it cannot be made.
test::Fd ConnectTo(const std::string& ip, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  test::Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) fd.reset();
  ::freeaddrinfo(found);
  return fd;
}

// True when a connection to `ip`:`port` is answered with a line beginning "+OK" within `limit`.
bool Greets(const std::string& ip, std::uint16_t port, Millis limit) {
  Pop3Client client{ConnectTo(ip, port), Clock::now() + limit, ""};
  std::string greeting;
  // The descriptor is checked first, so nothing is exchanged over a connection that was never
  // made.
  return client.fd.valid() && Exchange(client, "", greeting);
}

// The mail user's uid and gid: fields 3 and 4 of the passwd-file the script wrote.
bool ReadMailOwner(const std::filesystem::path& passwd, uid_t& uid, gid_t& gid) {
  // For a line such as "u:secret:1000:1001:" the parts are "u", "secret", "1000" and "1001", so
  // indexes 2 and 3 hold the uid and the gid. With fewer than four parts the outputs stay as they
  // were.
  std::istringstream fields(ReadFile(passwd));
  std::string field;
  std::vector<std::string> parts;
  while (std::getline(fields, field, ':')) parts.push_back(field);
  if (parts.size() < 4) return false;
  uid = static_cast<uid_t>(std::strtoul(parts[2].c_str(), nullptr, 10));
  gid = static_cast<gid_t>(std::strtoul(parts[3].c_str(), nullptr, 10));
  return true;
}

// Starts `dovecot -c DIR/dovecot.conf -F` with its output in DIR/dovecot.out; -1 on failure.
pid_t LaunchMaster(const std::filesystem::path& dovecot, const std::filesystem::path& dir,
                   const std::string& netns) {
  // These strings must outlive `argv`, which only points into them. All of this is built before
  // the fork, because the child may not allocate memory.
  const std::string program = dovecot.string(), config = (dir / "dovecot.conf").string();
  const std::string out = (dir / "dovecot.out").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(config.c_str()), const_cast<char*>("-F"), nullptr};
  const pid_t pid = ::fork();
  // The parent leaves here with the child's pid, or with -1 when the fork failed.
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (null_fd < 0 || out_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
      ::dup2(out_fd, 2) < 0)
    ::_exit(126);
  // A test process that dies leaves no server behind (sent when the forking thread ends).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The child joins the namespace itself, so the test process stays in its own.
  if (!netns.empty()) {
    const int ns = ::open(netns.c_str(), O_RDONLY);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Steps back one LF at a time. A final LF uses up one step: for "a\nb\nc\n" and 2 lines the steps
// stop at 5 and then 3, and the result is "\nc\n". Fewer lines than asked for give the whole text.
std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  // Stopping at 0 also keeps `at - 1` from wrapping around.
  while (lines-- > 0 && at > 0) {
    const std::size_t lf = text.rfind('\n', at - 1);
    at = lf == std::string::npos ? 0 : lf;
  }
  return text.substr(at);
}

// The name of the next message file; Dovecot numbers new messages in the order of these names.
std::string NextMessageName(const std::filesystem::path& dir) {
  const std::string counter = ReadFile(dir / "next-seq");
  const unsigned long seq = counter.empty() ? 1 : std::strtoul(counter.c_str(), nullptr, 10);
  // The next number is saved before this one is used, so a delivery that fails later leaves a gap,
  // never a repeated name.
  if (!WriteFile(dir / "next-seq", std::to_string(seq + 1) + "\n")) return "";
  char name[64];
  // Number 1 gives "1000000001.M000001P0.nimbel". The fixed width and the leading zeros make the
  // order of the names the order of the numbers.
  std::snprintf(name, sizeof name, "%010lu.M%06luP0.nimbel", 1000000000UL + seq, seq);
  return name;
}

}  // namespace

// Found from this source file's own path, so it needs no setting but does need the source tree at
// run time.
std::filesystem::path DovecotScript() {
  return std::filesystem::path(__FILE__).parent_path() / "dovecot" / "run-dovecot.sh";
}

bool InNetns(const std::string& netns, const std::function<void()>& work) {
  if (netns.empty()) {
    work();
    return true;
  }
  bool entered = false;
  std::thread worker([&] {
    const test::Fd ns(::open(netns.c_str(), O_RDONLY | O_CLOEXEC));
    entered = ns.valid() && ::setns(ns.get(), CLONE_NEWNET) == 0;
    if (entered) work();
  });
  worker.join();
  return entered;
}

Dovecot::~Dovecot() { Stop(); }

// Returns an empty string on success, otherwise the reason. The attempts share one scratch
// directory, and after three failures the reason of the last one is returned.
std::string Dovecot::Start(const DovecotOptions& options) {
  if (!FindDovecot()) return "dovecot is not installed (Debian package dovecot-pop3d)";
  try {
    dir_.emplace();
  } catch (const std::system_error& e) {
    return std::string("no scratch directory: ") + e.what();
  }
  std::string why;
  // A port picked free can be taken before Dovecot binds it; a retry picks another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    why = StartOnce(options);
    if (why.empty()) return why;
  }
  return why;
}

std::string Dovecot::StartOnce(const DovecotOptions& options) {
  std::uint16_t port = 0;
  // Each namespace has its own ports, so the search has to happen inside the one Dovecot will run
  // in.
  if (!InNetns(options.netns, [&] { port = FreePort(); }) || port == 0)
    return "no free port in network namespace '" + options.netns + "'";
  std::vector<std::string> args = {
      "bash",       DovecotScript().string(), "prepare",  dir().string(),
      "--port",     std::to_string(port),     "--user",   options.user,
      "--password", options.password,         "--listen", options.listen};
  std::uint16_t pop3s_port = 0;
  if (!options.tls_cert.empty()) {
    // The first probe is closed by now, so the system may hand out the same port again; that is
    // refused here.
    if (!InNetns(options.netns, [&] { pop3s_port = FreePort(); }) || pop3s_port == 0 ||
        pop3s_port == port)
      return "no second free port for POP3S";
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key,
                             "--pop3s-port", std::to_string(pop3s_port)});
  }
  if (!options.oauth2_url.empty()) args.insert(args.end(), {"--oauth2-url", options.oauth2_url});
  ProcessResult prepared;
  try {
    prepared = RunProcess("/usr/bin/env", args, {.deadline = std::chrono::seconds(20)});
  } catch (const std::system_error& e) {
    return std::string("cannot run run-dovecot.sh: ") + e.what();
  }
  if (prepared.exit_code != 0) return "run-dovecot.sh prepare failed: " + prepared.err;
  // AddMessage needs this owner later, so a missing entry stops the start.
  if (!ReadMailOwner(dir() / "passwd", mail_uid_, mail_gid_)) return "no passwd-file written";
  pid_ = LaunchMaster(*FindDovecot(), dir(), options.netns);
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  const auto deadline = Clock::now() + options.start_limit;
  bool greeted = false;
  // Ends early when Dovecot dies, for instance because its port was taken, instead of waiting out
  // start_limit. Failing to enter the namespace ends it as well.
  while (Clock::now() < deadline && !Reaped(pid_)) {
    if (!InNetns(options.netns, [&] { greeted = Greets(options.listen, port, Millis(2000)); }) ||
        greeted)
      break;
    std::this_thread::sleep_for(Millis(50));
  }
  if (greeted) {
    // The ports are stored only after a greeting, so a failed attempt does not publish numbers
    // that nothing answers on.
    port_ = port;
    pop3s_port_ = pop3s_port;
    return "";
  }
  // Stopped first, so the next attempt does not meet the old process and the quoted output
  // includes its last words.
  Stop();
  return "dovecot did not start (as uid " + std::to_string(::getuid()) +
         "): " + Tail(ReadFile(dir() / "dovecot.out") + Log(), 6);
}

// The message is written under tmp, given to the mail user, and only then renamed into new. The
// rename happens in one step, so Dovecot never sees half a message or one it may not read.
bool Dovecot::AddMessage(std::string_view bytes) {
  const std::string name = NextMessageName(dir());
  const std::filesystem::path staged = maildir() / "tmp" / name;
  if (name.empty() || !WriteFile(staged, bytes)) return false;
  if (::chown(staged.c_str(), mail_uid_, mail_gid_) != 0) return false;
  std::error_code error;
  std::filesystem::rename(staged, maildir() / "new" / name, error);
  return !error;
}

std::size_t Dovecot::CountMessages() const {
  std::size_t count = 0;
  // A message moves from new to cur once a mail server has taken notice of it, so both must be
  // counted.
  for (const char* sub : {"new", "cur"}) {
    std::error_code error;
    // With an error code, a directory that cannot be opened gives an empty range and counts as no
    // messages instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(maildir() / sub, error)) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) ++count;
    }
  }
  return count;
}

// True means that the server ended without SIGKILL, or that none was running.
bool Dovecot::Stop() {
  if (pid_ <= 0) return true;
  // Asked before any signal is sent: the pid of a process already reaped may belong to another one
  // by now.
  bool gentle = Reaped(pid_);
  if (!gentle) {
    ::kill(pid_, SIGTERM);
    gentle = WaitEnded(pid_, std::chrono::seconds(5));
  }
  if (!gentle) {
    ::kill(pid_, SIGKILL);
    WaitEnded(pid_, std::chrono::seconds(5));
  }
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
  pid_ = -1;
  return gentle;
}

// Before Start there is no scratch directory, and the log is simply empty.
std::string Dovecot::Log() const { return dir_ ? ReadFile(dir() / "dovecot.log") : std::string(); }

}  // namespace nimbel::test
