// Starting, watching and stopping the private Postfix and Dovecot LMTP servers.
#include "smtp/mail_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "support/process.h"
#include "support/sockets.h"

namespace nimbel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Start checks for root and the installed programs, then lets StartOnce try up to three times:
// pick a port, have the shell script write the configuration, fork the server and poll until it
// greets. The object holds the server's pid until Stop, and port_ is set only after a greeting.
// Configuration, mail and logs all live in the scratch directory, so Start must have made one
// before maildir or WaitMessages is called.
std::filesystem::path Script() {
  return std::filesystem::path(__FILE__).parent_path() / "servers" / "mail-servers.sh";
}

// The probe closes on return, which frees the port but does not reserve it. Zero means that no
// listener could be opened.
std::uint16_t FreePort() {
  const test::Fd probe = ListenLoopback(0);
  return probe.valid() ? LocalPort(probe.get()) : 0;
}

// Starts `argv` with its output in `out`; the child ends when the thread that started it does.
pid_t Launch(const std::vector<std::string>& args, const std::filesystem::path& out) {
  // Built before the fork, because allocating memory is not async-signal-safe in the child. The
  // pointers lead into args, which outlives the exec.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (null_fd < 0 || out_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
      ::dup2(out_fd, 2) < 0)
    ::_exit(126);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// True when a connection to `port` is answered with a line beginning "220" within `limit`.
bool Greets(std::uint16_t port, Millis limit) {
  const test::Fd fd = ConnectLoopback(port);
  if (!fd.valid()) return false;
  LineReader reader;
  reader.fd = fd.get();
  std::string line;
  // A connection alone proves little, as the listening socket can exist before anything behind it
  // answers; the 220 line shows a working service.
  return ReadLine(reader, DeadlineAfter(limit), line) == ReadStatus::kLine &&
         line.starts_with("220");
}

std::string Tail(const std::string& text, std::size_t keep) {
  return text.size() <= keep ? text : text.substr(text.size() - keep);
}

bool Installed(MailServerKind kind) {
  const char* program =
      kind == MailServerKind::kPostfix ? "/usr/lib/postfix/sbin/master" : "/usr/sbin/dovecot";
  if (::access(program, X_OK) != 0) return false;
  // Dovecot's LMTP comes in a package of its own, so the main program can be there without it.
  return kind == MailServerKind::kPostfix || ::access("/usr/lib/dovecot/lmtp", X_OK) == 0;
}

}  // namespace

// Runs before the members are destroyed, so the server has ended by the time its directory is
// removed.
MailServer::~MailServer() { Stop(); }

std::string MailServer::Start(const MailServerOptions& options) {
  kind_ = options.kind;
  const bool postfix = kind_ == MailServerKind::kPostfix;
  // Started looks for "need root" and "not installed" in these texts to skip a test instead of
  // failing it, so the wording must stay in step with it.
  if (::geteuid() != 0) return "the private mail servers need root";
  if (!Installed(kind_)) {
    return postfix ? "postfix is not installed (Debian package postfix)"
                   : "Dovecot's LMTP is not installed (Debian package dovecot-lmtpd)";
  }
  std::string why;
  // A port picked free can be taken before the server binds it; a retry picks another.
  for (int attempt = 0; attempt < 3 && (attempt == 0 || !why.empty()); ++attempt) {
    try {
      // Replaces the directory of a failed attempt, so each try starts with fresh files; StartOnce
      // has stopped its server by then.
      dir_.emplace();
    } catch (const std::system_error& e) {
      return std::string("no scratch directory: ") + e.what();
    }
    why = StartOnce(options);
  }
  return why;
}

std::string MailServer::StartOnce(const MailServerOptions& options) {
  const bool postfix = kind_ == MailServerKind::kPostfix;
  const std::uint16_t port = FreePort();
  if (port == 0) return "no free port";
  // Mail files belong to nobody: every directory above the scratch one must let it pass.
  ::chmod(dir_->path().c_str(), 0755);
  const ProcessResult prepared =
      RunProcess("/usr/bin/env",
                 {"bash", Script().string(), postfix ? "postfix" : "lmtp", dir_->path().string(),
                  std::to_string(port)},
                 {.deadline = std::chrono::seconds(30)});
  if (prepared.exit_code != 0) {
    return "mail-servers.sh failed (" + std::to_string(prepared.exit_code) + "): " + prepared.err +
           prepared.out;
  }
  std::vector<std::string> settings;
  if (!options.pipelining) settings.push_back("smtpd_discard_ehlo_keywords = pipelining");
  if (!options.tls_cert.empty()) {
    settings.push_back("smtpd_tls_cert_file = " + options.tls_cert);
    settings.push_back("smtpd_tls_key_file = " + options.tls_key);
    settings.push_back("smtpd_tls_security_level = may");
  }
  // Has to come before the launch, so that the server starts with these settings. With pipelining
  // off and no certificate, postconf gets a single setting after -e.
  if (postfix && !settings.empty()) {
    std::vector<std::string> args = {"-c", (dir_->path() / "conf").string(), "-e"};
    args.insert(args.end(), settings.begin(), settings.end());
    const ProcessResult set = RunProcess("/usr/sbin/postconf", args);
    if (set.exit_code != 0) return "postconf failed: " + set.err;
  }
  // Dovecot's -F keeps it in the foreground, so the pid from Launch stays the one to watch and to
  // signal.
  const std::vector<std::string> args =
      postfix ? std::vector<std::string>{"/usr/lib/postfix/sbin/master", "-c",
                                         (dir_->path() / "conf").string(), "-d"}
              : std::vector<std::string>{"/usr/sbin/dovecot", "-c",
                                         (dir_->path() / "dovecot.conf").string(), "-F"};
  pid_ = Launch(args, dir_->path() / "server.out");
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // A server that exits early, as when its port is taken, ends the loop at once instead of using
  // up the 20 seconds.
  while (Clock::now() < deadline && !Reaped(pid_)) {
    if (Greets(port, Millis(2000))) {
      port_ = port;
      return "";
    }
    std::this_thread::sleep_for(Millis(50));
  }
  // Stopped before its output is read, so the text holds its last words, and pid_ is clear for the
  // next attempt.
  Stop();
  return "the mail server did not start: " +
         Tail(ReadFile(dir_->path() / "server.out") + Log(), 600);
}

std::filesystem::path MailServer::maildir(const std::string& user) const {
  if (kind_ == MailServerKind::kPostfix) return dir_->path() / "mail" / user;
  return dir_->path() / ("Maildir-" + user);
}

std::vector<std::string> MailServer::WaitMessages(const std::string& user, std::size_t count,
                                                  std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::vector<std::filesystem::path> files;
  for (;;) {
    files.clear();
    std::error_code error;
    // The error_code form turns a new/ that does not exist yet into an empty listing instead of an
    // exception. Maildir delivery moves finished files into new/, so none is read half written.
    for (const auto& entry : std::filesystem::directory_iterator(maildir(user) / "new", error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Checked after the scan, so even a zero limit looks once. The result can hold more than count
    // messages, or fewer once the limit has passed.
    if (files.size() >= count || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(Millis(20));
  }
  // Directory order is unspecified; sorting by path makes the result repeatable.
  std::sort(files.begin(), files.end());
  std::vector<std::string> messages;
  for (const auto& file : files) messages.push_back(ReadFile(file));
  return messages;
}

std::string MailServer::Log() const {
  if (!dir_) return "";
  return ReadFile(dir_->path() /
                  (kind_ == MailServerKind::kPostfix ? "server.out" : "dovecot.log"));
}

void MailServer::Stop() {
  // Makes a second Stop harmless and keeps -1 away from kill, where it would mean every process we
  // may signal.
  if (pid_ <= 0) return;
  // Both masters end their own processes on SIGTERM.
  if (!Reaped(pid_)) {
    ::kill(pid_, SIGTERM);
    // SIGKILL is the last resort after ten seconds, since it gives the master no chance to end its
    // own processes.
    if (!WaitEnded(pid_, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      WaitEnded(pid_, std::chrono::seconds(5));
    }
  }
  pid_ = -1;
}

}  // namespace nimbel::test
