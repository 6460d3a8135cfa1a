// Private mbox POP3 servers for tests (popa3d, GNU pop3d): one connection, one server process.
#include "support/pop3_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "support/pop3_client.h"
#include "support/process.h"
#include "support/sockets.h"

namespace nimbel::test {
namespace {

// Counts up from `from` to the first uid without a passwd entry on this machine.
uid_t FreeUid(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}

std::string WithNewline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// A SHA-512 crypt hash of `password`, as /etc/shadow holds it; empty on failure.
std::string HashPassword(const std::string& password) {
  ProcessResult hashed;
  try {
    hashed = RunProcess("/usr/bin/env", {"openssl", "passwd", "-6", password},
                        {.deadline = std::chrono::seconds(10)});
  } catch (const std::system_error&) {
    return "";
  }
  if (hashed.exit_code != 0 || hashed.out.empty()) return "";
  // Drops the newline openssl prints, because the hash goes into the middle of a shadow line.
  return hashed.out.substr(0, hashed.out.find('\n'));
}

// Runs between fork and exec, where only async-signal-safe calls are allowed; hence plain write
// and _exit. Spawn has already pointed descriptor 2 at server.log.
void Fail(const char* what) {
  ::write(2, what, std::strlen(what));
  ::_exit(126);
}

}  // namespace

std::filesystem::path SpoolServersDir() {
  const char* set = std::getenv("NIMBEL_POP3_SERVERS");
  // A variable that is set but empty counts as unset.
  return set && *set ? std::filesystem::path(set) : "/var/cache/nimbel/pop3-servers";
}

std::filesystem::path SpoolServersScript() {
  return std::filesystem::path(__FILE__).parent_path() / "pop3_servers" / "fetch-servers.sh";
}

// Stop joins the acceptor; destroying a std::thread that is still joinable would end the whole
// test program.
SpoolServer::~SpoolServer() { Stop(); }

std::string SpoolServer::name() const {
  return kind_ == SpoolServerKind::kPopa3d ? "popa3d" : "GNU pop3d";
}

std::string SpoolServer::Start() {
  std::string why = Prepare();
  if (!why.empty()) return why;
  listener_ = ListenLoopback(0);
  if (!listener_.valid()) return "cannot listen on 127.0.0.1";
  port_ = LocalPort(listener_.get());
  // The listener must be ready before this thread starts, since AcceptLoop polls it without a
  // lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  // The probe exercises the full path once: accept, fork, mounts, exec and greeting. Any of these
  // failing shows here instead of in the first test.
  Pop3Client probe = ConnectPop3(port_, std::chrono::seconds(10));
  std::string greeting;
  if (probe.fd.valid() && Exchange(probe, "", greeting)) return "";
  Stop();
  return name() + " did not greet with +OK (\"" + greeting + "\"): " + Log();
}

std::string SpoolServer::Prepare() {
  const bool popa3d = kind_ == SpoolServerKind::kPopa3d;
  binary_ = SpoolServersDir() / "root/usr/sbin" / (popa3d ? "popa3d" : "pop3d");
  if (::access(binary_.c_str(), X_OK) != 0)
    return binary_.string() + " is missing: run " + SpoolServersScript().string() + " as root";
  if (::geteuid() != 0) return "needs root for a private mount namespace and the mail owner";
  try {
    dir_.emplace();
  } catch (const std::system_error& e) {
    return std::string("no scratch directory: ") + e.what();
  }
  std::string why = WriteAccount();
  if (!why.empty()) return why;
  const auto& dir = dir_->path();
  // Pairs of scratch source and system target. Spawn mounts them inside each server's private
  // namespace, so the machine's own files stay as they are.
  binds_ = {{(dir / "passwd").string(), "/etc/passwd"},
            {(dir / "shadow").string(), "/etc/shadow"},
            {(dir / "mail").string(), "/var/mail"}};
  // popa3d chroots into /var/lib/popa3d, which only its package install would create.
  if (popa3d) binds_.emplace_back((dir / "varlib").string(), "/var/lib");
  // The server speaks POP3 on its standard input and output, which Spawn connects to the client;
  // GNU pop3d has to be told so with --inetd.
  argv_ = {binary_.string()};
  if (!popa3d) {
    if (!WriteFile(dir / "pop3d.conf", "logging { syslog no; };\n")) return "no pop3d.conf";
    argv_ = {binary_.string(), "--inetd", "--config-file=" + (dir / "pop3d.conf").string()};
  }
  // Appending lets several server processes share the log without overwriting each other.
  // Close-on-exec does not affect the copy that dup2 makes for descriptor 2.
  log_ = test::Fd(
      ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  return log_.valid() ? "" : "cannot open server.log";
}

std::string SpoolServer::WriteAccount() {
  const auto& dir = dir_->path();
  std::error_code error;
  std::filesystem::permissions(dir, std::filesystem::perms(0711), error);
  uid_ = FreeUid(64100);
  std::string passwd = WithNewline(ReadFile("/etc/passwd")) + user_ + ":x:" + std::to_string(uid_) +
                       ":" + std::to_string(gid_) + "::/nonexistent:/bin/sh\n";
  // Added only when the machine has no such account. The search starts above the mail user's uid,
  // so the two never share one.
  if (kind_ == SpoolServerKind::kPopa3d && ::getpwnam("popa3d") == nullptr)
    passwd +=
        "popa3d:x:" + std::to_string(FreeUid(uid_ + 1)) + ":65534::/var/lib/popa3d:/bin/false\n";
  const std::string hash = HashPassword(password_);
  if (hash.empty()) return "openssl passwd -6 failed (Debian package openssl)";
  const std::string shadow =
      WithNewline(ReadFile("/etc/shadow")) + user_ + ":" + hash + ":19000:0:99999:7:::\n";
  std::filesystem::create_directories(dir / "mail", error);
  std::filesystem::create_directories(dir / "varlib/popa3d", error);
  // The empty message creates the mailbox with its owner and mode, so a session before any
  // delivery finds an empty box.
  if (error || !WriteFile(dir / "passwd", passwd) || !WriteFile(dir / "shadow", shadow) ||
      ::chmod((dir / "mail").c_str(), 01777) != 0 || !AddMessage(""))
    return "cannot write the account and the mailbox in " + dir.string();
  return "";
}

// Rewrites the whole mailbox, so owner and mode are set again each time. An empty `message` adds
// no entry.
bool SpoolServer::AddMessage(std::string_view message) {
  const std::filesystem::path mailbox = dir_->path() / "mail" / user_;
  std::string mbox = ReadFile(mailbox);
  if (!message.empty())
    mbox += "From nimbel@localhost Thu Jan  1 00:00:00 2026\n" + WithNewline(std::string(message)) +
            "\n";
  return WriteFile(mailbox, mbox) && ::chown(mailbox.c_str(), uid_, gid_) == 0 &&
         ::chmod(mailbox.c_str(), 0600) == 0;
}

void SpoolServer::AcceptLoop() {
  while (!stop_.load()) {
    pollfd ready{listener_.get(), POLLIN, 0};
    // The 100 ms limit bounds how long Stop waits for this thread, and lets finished servers be
    // collected while no client connects.
    if (::poll(&ready, 1, 100) > 0) {
      // The parent's copy closes at the end of this block. Kept open, it would hold the connection
      // up after the server process had ended, and the client would never see it close.
      const test::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) Spawn(connection.get());
    }
    // A collected pid may be reused by the system, so it must leave the list before Stop sends
    // signals to it.
    std::erase_if(children_, [](pid_t pid) { return Reaped(pid); });
  }
}

void SpoolServer::Spawn(int connection) {
  // Built before the fork: other threads may hold the allocator's lock at that moment, so the
  // child must not allocate.
  std::vector<char*> argv;
  for (auto& arg : argv_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int log = log_.get();
  const pid_t pid = ::fork();
  if (pid != 0) {
    // Only the acceptor thread touches `children_` while it runs, so the list needs no lock; Stop
    // reads it after the join.
    if (pid > 0) children_.push_back(pid);
    return;
  }
  // The child: only async-signal-safe calls until exec.
  if (::dup2(connection, 0) < 0 || ::dup2(connection, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(126);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A new namespace can still share mount events with the old one. Making everything private first
  // keeps the bind mounts below from appearing on the machine.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
    Fail("spool server: no private mount namespace\n");
  for (const auto& [source, target] : binds_) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      Fail("spool server: a bind mount failed\n");
  }
  ::execv(argv[0], argv.data());
  // Reached only when execv returns, which it does only on failure.
  Fail("spool server: exec failed\n");
}

// The order counts: once the acceptor is joined, no new child can appear and the listener is no
// longer polled, so both can be cleared. A second call finds nothing left to do.
void SpoolServer::Stop() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  for (const pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  children_.clear();
  listener_.reset();
}

std::string SpoolServer::Log() const {
  // Without a scratch directory, as before Start, there is no log and the result is empty.
  return dir_ ? ReadFile(dir_->path() / "server.log") : std::string();
}

}  // namespace nimbel::test
