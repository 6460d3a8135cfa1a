// Real POP3 servers from unpacked Debian packages, each in namespaces of its own.
#include "support/ns_servers.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "support/dovecot.h"
#include "support/pop3_client.h"
#include "support/pop3_servers.h"
#include "support/process.h"
#include "support/sockets.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Taken from the path this source was compiled under, so the source tree must still be there when
// the tests run.
const std::filesystem::path kScripts =
    std::filesystem::path(__FILE__).parent_path() / "pop3_servers";

// Returns the first uid from `from` upwards without a passwd entry on this machine: with 64100
// taken and 64101 free, 64101.
uid_t FreeUid(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}

// Lets a line be appended to a copied file without joining an unterminated last line; empty text
// stays empty.
std::string WithNewline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// Runs a helper program to its end within `limit`; its standard output, or nullopt on failure.
std::optional<std::string> Run(const std::vector<std::string>& argv, Millis limit = 60s) {
  try {
    const ProcessResult r = RunProcess("/usr/bin/env", argv, {.deadline = limit});
    // Only exit code 0 counts as success. Other outcomes leave a line on stderr naming the
    // program, since the caller sees just nullopt.
    if (r.exit_code == 0) return r.out;
    std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(), r.err.c_str());
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s: %s\n", argv.front().c_str(), e.what());
  }
  return std::nullopt;
}

// A Cyrus configuration: its databases, SASL over a sasldb, the test certificate.
constexpr const char* kImapdConf =
    "configdirectory: /var/lib/cyrus\npartition-default: /var/spool/cyrus/mail\n"
    "servername: localhost\nadmins: cyrus\nallowplaintext: yes\n"
    "sasl_pwcheck_method: auxprop\nsasl_auxprop_plugin: sasldb\n"
    "sasl_sasldb_path: /etc/sasldb2\nautocreate_quota: 0\npopminpoll: 0\n"
    "tls_server_cert: /etc/cert.pem\ntls_server_key: /etc/key.pem\n";

// A shell fragment ending in "& ", so that ConfigureCyrus can append further commands. The ";"
// after makedirs starts the master even when makedirs reports a failure.
constexpr const char* kCyrusStart =
    "mkdir -p /run/cyrus/proc /run/cyrus/lock /run/cyrus/socket && chown -R cyrus:mail "
    "/run/cyrus && /usr/lib/cyrus/bin/makedirs >/dev/null 2>&1; "
    "/usr/lib/cyrus/bin/master -C /etc/imapd.conf -M /etc/cyrus.conf & ";

// perdition in front of Cyrus: POP3 with STLS on 110, POP3S on 995, Cyrus behind on 127.0.0.2.
std::string PerditionStart() {
  std::string start;
  for (const char* mode : {"pop3 --ssl_mode tls_listen -l 110 --pid_file /run/perdition.pid",
                           "pop3s --ssl_mode ssl_listen -l 995 --pid_file /run/perditions.pid"})
    start += std::string("/usr/sbin/perdition.") + mode +
             " --no_daemon -u nobody -g nogroup -b 127.0.0.1 -s 127.0.0.2 -p 110 -M '' "
             "--ssl_cert_file /etc/cert.pem --ssl_key_file /etc/key.pem & ";
  return start;
}

// The empty command sends nothing and only reads the greeting. The 2 s cover connecting and
// reading together, so a server that accepts but stays silent costs WaitServing one bounded try.
bool Greets(std::uint16_t port) {
  Pop3Client client = ConnectPop3(port, 2s);
  std::string greeting;
  return client.fd.valid() && Exchange(client, "", greeting);
}

}  // namespace

NsServerOffers OffersOf(NsServerKind kind) {
  switch (kind) {
    case NsServerKind::kCyrus:
    case NsServerKind::kCourier:
      return {.stls = true, .pop3s = true, .sasl_plain = true, .pipelining = true};
    case NsServerKind::kPerdition:
      return {.stls = true, .pop3s = true};
    case NsServerKind::kSolidPop3d:
      // solid-pop3d leaves the switch for the empty result: every offer false.
      break;
  }
  return {};
}

std::string NsServerName(NsServerKind kind) {
  // Indexed by the enum's value, so the order must follow NsServerKind: kPerdition is 3 and gives
  // "perdition". A new kind needs its name at the same position.
  constexpr const char* kNames[] = {"Cyrus", "Courier", "solid-pop3d", "perdition"};
  return kNames[static_cast<int>(kind)];
}

// Runs before the members are destroyed, so the scratch directory outlives the processes that use
// it.
NsServer::~NsServer() { Stop(); }

// Each step returns "" for success or the reason it failed. Only a failure in Prepare sets
// `unavailable_`; one in Launch or WaitServing leaves it false, which is how a caller tells a
// lacking machine from a server that did not come up.
std::string NsServer::Start() {
  if (std::string why = Prepare(); !why.empty()) {
    unavailable_ = true;
    return why;
  }
  if (std::string why = Launch(); !why.empty()) return why;
  return WaitServing();
}

std::string NsServer::Prepare() {
  const std::filesystem::path roots = SpoolServersDir() / "roots";
  const char* names[] = {"cyrus", "courier", "solid-pop3d", "perdition"};
  // perdition needs two roots, its own first and then Cyrus's. ConfigureCyrus takes saslpasswd2
  // from `roots_.back()`, so Cyrus's must stay last.
  if (kind_ == NsServerKind::kPerdition) roots_.push_back((roots / "perdition").string());
  // `names` follows the enum's order as well: kCourier is 1 and picks "courier". perdition maps to
  // index 0, the Cyrus root behind it.
  roots_.push_back(
      (roots / names[kind_ == NsServerKind::kPerdition ? 0 : static_cast<int>(kind_)]).string());
  for (const auto& root : roots_) {
    if (::access(root.c_str(), R_OK) != 0)
      return root + " is missing: run " + SpoolServersScript().string() + " as root";
  }
  if (::geteuid() != 0) return "needs root for namespaces, mounts and the mail owner";
  try {
    dir_.emplace();
  } catch (const std::system_error& e) {
    return std::string("no scratch directory: ") + e.what();
  }
  std::error_code error;
  // 0711 lets the mail user and the daemons pass through to their files below without being able
  // to list the directory.
  std::filesystem::permissions(dir_->path(), std::filesystem::perms(0711), error);
  for (const char* sub : {"etc/courier", "home", "var/mail", "run", "in"})
    std::filesystem::create_directories(dir_->path() / sub, error);
  if (error) return "cannot make the scratch layout: " + error.message();
  // The account has to come first: it settles `courier_uid_`, to which WriteCertificate gives
  // Courier's PEM file.
  if (std::string why = WriteAccount(); !why.empty()) return why;
  if (std::string why = WriteCertificate(); !why.empty()) return why;
  return Configure();
}

std::string NsServer::WriteAccount() {
  const auto& dir = dir_->path();
  uid_ = FreeUid(64100);
  const std::string home = (dir / "home").string();
  // The machine's own passwd is copied and extended, so the system accounts that the daemons rely
  // on keep resolving once this copy is in use.
  std::string passwd = WithNewline(ReadFile("/etc/passwd")) + user_ + ":x:" + std::to_string(uid_) +
                       ":" + std::to_string(gid_) + "::" + home + ":/bin/sh\n";
  std::string group = WithNewline(ReadFile("/etc/group"));
  uid_t next = FreeUid(uid_ + 1);
  for (const char* daemon : {"cyrus", "courier", "spop3d"}) {
    // A daemon account that the machine has is already in the copied passwd and keeps its uid. The
    // others get free uids above the mail user's: with `uid_` 64100, none of the three known and
    // the next uids free, cyrus gets 64101, courier 64102 and spop3d 64103.
    if (const struct passwd* known = ::getpwnam(daemon); known != nullptr) {
      if (std::string_view(daemon) == "courier") courier_uid_ = known->pw_uid;
      continue;
    }
    const std::string id = std::to_string(next);
    // Cyrus's files belong to the group mail (8), as its package makes them.
    passwd += std::string(daemon) + ":x:" + id + ":" +
              (std::string_view(daemon) == "cyrus" ? "8" : id) +
              "::/nonexistent:/usr/sbin/nologin\n";
    group += std::string(daemon) + ":x:" + id + ":\n";
    if (std::string_view(daemon) == "courier") courier_uid_ = next;
    next = FreeUid(next + 1);
  }
  const std::optional<std::string> hash = Run({"openssl", "passwd", "-6", password_});
  if (!hash || hash->empty()) return "openssl passwd -6 failed (Debian package openssl)";
  // A shadow entry is a single line, so the hash is cut at the newline openssl prints after it.
  const std::string shadow = WithNewline(ReadFile("/etc/shadow")) + user_ + ":" +
                             hash->substr(0, hash->find('\n')) + ":19000:0:99999:7:::\n";
  std::error_code error;
  for (const char* sub : {"home/Maildir/new", "home/Maildir/cur", "home/Maildir/tmp"})
    std::filesystem::create_directories(dir / sub, error);
  if (error || !WriteFile(dir / "etc/passwd", passwd) || !WriteFile(dir / "etc/group", group) ||
      !WriteFile(dir / "etc/shadow", shadow) || ::chmod((dir / "etc/shadow").c_str(), 0600) != 0)
    return "cannot write the account in " + dir.string();
  // chown does not descend, so each level that root has just created is named. The mail user must
  // own them all to move and delete mail there.
  for (const char* sub :
       {"home", "home/Maildir", "home/Maildir/new", "home/Maildir/cur", "home/Maildir/tmp"}) {
    if (::chown((dir / sub).c_str(), uid_, gid_) != 0) return "cannot give the mail user a home";
  }
  return ::chmod((dir / "var/mail").c_str(), 01777) == 0 ? "" : "cannot make /var/mail";
}

std::string NsServer::WriteCertificate() {
  const auto etc = dir_->path() / "etc";
  // `-nodes` leaves the key unencrypted, because no one is there to type a passphrase when a
  // daemon starts. The alternative names let a client verify the server both as localhost and as
  // 127.0.0.1.
  if (!Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
            "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
            (etc / "key.pem").string(), "-out", (etc / "cert.pem").string()}))
    return "openssl req failed";
  // Cyrus reads the key after dropping root; Courier wants key and certificate in one file.
  ::chmod((etc / "key.pem").c_str(), 0644);
  const auto courier = etc / "courier/pop3d.pem";
  // STLS hands the session to couriertls as the user courier, which must read it.
  if (!WriteFile(courier, ReadFile(etc / "key.pem") + ReadFile(etc / "cert.pem")) ||
      ::chmod(courier.c_str(), 0600) != 0 || ::chown(courier.c_str(), courier_uid_, 0) != 0)
    return "cannot write the certificate";
  return "";
}

std::string NsServer::Configure() {
  const std::string inetd = (kScripts / "inetd.py").string();
  // Each case ends by setting `command_`, the shell text that Launch runs. perdition uses the
  // Cyrus setup, moved to another address.
  switch (kind_) {
    case NsServerKind::kCyrus:
      return ConfigureCyrus(false);
    case NsServerKind::kPerdition:
      return ConfigureCyrus(true);
    case NsServerKind::kCourier:
      return ConfigureCourier();
    case NsServerKind::kSolidPop3d:
      // `standalone_` matters to this kind alone: the daemon opens its port itself, while
      // otherwise inetd.py is given port 110 and the program to run.
      command_ = standalone_ ? "/usr/sbin/solid-pop3d -d"
                             : "python3 " + inetd + " 110 /usr/sbin/solid-pop3d";
      return "";
  }
  return "unknown server";
}

std::string NsServer::ConfigureCyrus(bool behind_perdition) {
  const auto etc = dir_->path() / "etc";
  const std::string pop3 = behind_perdition ? "127.0.0.2" : "127.0.0.1";
  const std::string services =
      "START {\n  recover cmd=\"ctl_cyrusdb -r\"\n}\nSERVICES {\n"
      "  imap cmd=\"imapd\" listen=\"127.0.0.1:143\" prefork=0\n"
      "  pop3 cmd=\"pop3d\" listen=\"" +
      pop3 +
      ":110\" prefork=0\n"
      "  pop3s cmd=\"pop3d -s\" listen=\"" +
      pop3 + ":995\" prefork=0\n}\nEVENTS {\n}\n";
  if (!WriteFile(etc / "imapd.conf", kImapdConf) || !WriteFile(etc / "cyrus.conf", services))
    return "cannot write Cyrus's configuration";
  const std::string saslpasswd = roots_.back() + "/usr/sbin/saslpasswd2";
  const std::string db = (etc / "sasldb2").string();
  // The values travel as positional parameters ($1 password, $2 program, $3 database, $4 user), so
  // the shell never parses them as code. `printf %s` adds no newline, which could otherwise become
  // part of the password. The database is then made readable for Cyrus, which does not run as
  // root.
  if (!Run({"sh", "-c", "printf %s \"$1\" | \"$2\" -c -p -f \"$3\" -u localhost \"$4\"", "sh",
            password_, saslpasswd, db, user_}) ||
      ::chmod(db.c_str(), 0644) != 0)
    return "saslpasswd2 failed";
  // The servers run in the background; without the final `wait` bash would exit as soon as it had
  // started them.
  command_ = std::string(kCyrusStart) + (behind_perdition ? PerditionStart() : "") + "wait";
  return "";
}

std::string NsServer::ConfigureCourier() {
  const auto etc = dir_->path() / "etc/courier";
  const std::filesystem::path package = roots_.back() + "/etc/courier";
  // The package's files sourced as they are, then what the tests change.
  const std::string pop3d = WithNewline(ReadFile(package / "pop3d")) +
                            "ADDRESS=127.0.0.1\nMAXPERIP=1000\nPOP3AUTH=\"PLAIN LOGIN\"\n"
                            "POP3AUTH_TLS=\"PLAIN LOGIN\"\n";
  const std::string ssl =
      WithNewline(ReadFile(package / "pop3d-ssl")) + "SSLADDRESS=127.0.0.1\nTLS_DHPARAMS=\n";
  if (!WriteFile(etc / "pop3d", pop3d) || !WriteFile(etc / "pop3d-ssl", ssl) ||
      !WriteFile(etc / "authdaemonrc", ReadFile(package / "authdaemonrc")))
    return "cannot write Courier's configuration";
  // The start commands return once their daemons run, so the shell becomes a sleep to stay alive.
  // The && chain means that a failed start ends the shell instead of reaching the sleep.
  command_ =
      "mkdir -p /run/courier/authdaemon /var/lib/courier && /usr/sbin/authdaemond start && "
      "/usr/lib/courier/pop3d start && /usr/lib/courier/pop3d-ssl start && exec sleep infinity";
  return "";
}

std::string NsServer::Launch() {
  // Everything before "--" is for in-root.sh: the scratch directory, then one root or, for
  // perdition, two. What follows is the command to run inside.
  std::vector<std::string> args = {"/usr/bin/env", "bash", (kScripts / "in-root.sh").string(),
                                   dir_->path().string()};
  args.insert(args.end(), roots_.begin(), roots_.end());
  args.insert(args.end(), {"--", "bash", "-c", command_});
  // Built before the fork because the child must not allocate. The pointers refer to the strings
  // in `args`, so `args` must not change from here on.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out = (dir_->path() / "out").string();
  // The child's parent-death signal is tied to the thread that forks, not to the whole process:
  // the thread that calls Start must live as long as the server is needed.
  pid_ = ::fork();
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid_ == 0) {
    // The child: only async-signal-safe calls until exec.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null_fd < 0 || out_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
        ::dup2(out_fd, 2) < 0)
      ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The exec keeps the pid, so the path holds for the launcher's whole life. Right after the fork
  // it still names the test's own network namespace, which is why WaitServing does not enter
  // before `up` exists.
  netns_ = "/proc/" + std::to_string(pid_) + "/ns/net";
  return "";
}

std::string NsServer::WaitServing() {
  const auto deadline = Clock::now() + 30s;
  const auto up = dir_->path() / "up";
  bool greeted = false;
  // waitpid returns 0 while the launcher runs; anything else ends the loop early, so a launcher
  // that exits at once does not cost the full 30 s.
  while (!greeted && Clock::now() < deadline && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::filesystem::exists(up)) {
      Within([&] {
        // Cyrus and perdition must also accept on the IMAP port, since AddMessages delivers
        // through it. The other two kinds get their mail as files, so the POP3 greeting is enough.
        greeted =
            Greets(110) && (kind_ == NsServerKind::kCourier || kind_ == NsServerKind::kSolidPop3d ||
                            ConnectPop3(143, 2s).fd.valid());
      });
    }
    if (!greeted) std::this_thread::sleep_for(100ms);
  }
  if (greeted) return "";
  const std::string log = Log();
  Stop();
  // Only the log's tail is quoted, where the failure should show: of 5000 characters, the last
  // 2000.
  return name() + " did not greet with +OK within 30 s: " +
         log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

bool NsServer::Within(const std::function<void()>& work) const { return InNetns(netns_, work); }

bool NsServer::AddMessages(const std::vector<std::string>& messages) {
  const auto& dir = dir_->path();
  std::vector<std::string> files;
  std::string mbox;
  for (const auto& message : messages) {
    // The counter runs on across calls, so names never repeat within one server and sort in the
    // order of adding. Message 1 becomes "1000000001.M000001P0.nimbel".
    const std::size_t n = next_++;
    char name[64];
    std::snprintf(name, sizeof name, "%010zu.M%06zuP0.nimbel", 1000000000 + n, n);
    // Courier's file starts in the Maildir's tmp and is renamed into new only when it is complete
    // and owned by the mail user, so a running server never meets half a message. For the other
    // kinds `in` is just a staging place.
    const auto file =
        (kind_ == NsServerKind::kCourier ? dir / "home/Maildir/tmp" : dir / "in") / name;
    if (!WriteFile(file, message)) return false;
    files.push_back(file.string());
    if (kind_ == NsServerKind::kCourier) {
      const auto target = dir / "home/Maildir/new" / name;
      std::error_code error;
      if (::chown(file.c_str(), uid_, gid_) != 0) return false;
      std::filesystem::rename(file, target, error);
      if (error) return false;
    }
    // An mbox entry is a "From " line, the text and an empty line; the next entry's "From " line
    // is recognised after that empty line.
    mbox += "From nimbel@localhost Thu Jan  1 00:00:00 2026\n" + WithNewline(message) + "\n";
  }
  if (kind_ == NsServerKind::kCourier) return true;
  if (kind_ == NsServerKind::kSolidPop3d) {
    const auto box = dir / "var/mail" / user_;
    // The box is rewritten whole by root, so owner and mode are set again after each write.
    return WriteFile(box, ReadFile(box) + mbox) && ::chown(box.c_str(), uid_, gid_) == 0 &&
           ::chmod(box.c_str(), 0600) == 0;
  }
  // One run of the tool appends the whole batch in the given order, hence the limit of 120 s
  // instead of the usual 60.
  std::vector<std::string> argv = {
      "python3", (kScripts / "mail_tool.py").string(), "append", "143", user_, password_};
  argv.insert(argv.end(), files.begin(), files.end());
  bool appended = false;
  // Both results count: Within tells whether the namespace could be entered, `appended` whether
  // the tool succeeded there.
  return Within([&] { appended = Run(argv, 120s).has_value(); }) && appended;
}

std::optional<std::vector<std::string>> NsServer::Capture(std::string_view mode) const {
  std::optional<std::string> out;
  // "tls" alone has a port of its own; "plain" and "stls" both begin in clear text on 110.
  const std::string port = mode == "tls" ? "995" : "110";
  Within([&] {
    out = Run({"python3", (kScripts / "mail_tool.py").string(), "capture", port, user_, password_,
               std::string(mode)});
  });
  if (!out) return std::nullopt;
  std::vector<std::string> messages;
  // The tool prints each message as a decimal length, a newline and that many bytes, so message
  // text needs no escaping. For "5\nabcd\n3\nxy\n" the first round finds the newline at 1, takes
  // "abcd\n" and moves `at` to 7; the second takes "xy\n" and ends at 12, the size.
  for (std::size_t at = 0; at < out->size();) {
    const std::size_t eol = out->find('\n', at);
    // A length without its newline means that the output broke off, so the whole capture is given
    // up.
    if (eol == std::string::npos) return std::nullopt;
    const std::size_t length = std::strtoul(out->c_str() + at, nullptr, 10);
    messages.push_back(out->substr(eol + 1, length));
    at = eol + 1 + length;
  }
  return messages;
}

void NsServer::Stop() {
  // The guard matters beyond saving work: kill with pid -1 would signal every process the caller
  // may signal.
  if (pid_ <= 0) return;
  // The launcher ignores SIGTERM; its death kills the namespace's first process, and with it
  // every process inside.
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second Stop, such as the destructor's after a failed Start, do nothing.
  pid_ = -1;
}

std::string NsServer::Log() const {
  // `dir_` is empty until Prepare creates it. Stop leaves it in place, so the log can still be
  // read afterwards.
  return dir_ ? ReadFile(dir_->path() / "syslog") + ReadFile(dir_->path() / "out") : "";
}

}  // namespace nimbel::test
