// Real mail servers from Debian started privately on 127.0.0.1 for the hand-off's tests:
// Postfix delivering to Maildirs, and Dovecot's LMTP (on a port and a UNIX socket).
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nimbel::test {

enum class MailServerKind { kPostfix, kDovecotLmtp };

struct MailServerOptions {
  MailServerKind kind = MailServerKind::kPostfix;
  bool pipelining = true;  // Postfix: false leaves PIPELINING out of its EHLO reply
  // Postfix: PEM files of its certificate and key; set, it offers STARTTLS.
  std::string tls_cert{};
  std::string tls_key{};
};

// One server, our child, in a scratch directory of its own (tests/smtp/servers/mail-servers.sh
// writes its configuration). Stopped, and the directory removed, when the object goes.
class MailServer {
 public:
  MailServer() = default;
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  // Starts it and waits until its port greets with 220. "" when it serves, else why not (not
  // root, not installed, the log's tail), for GTEST_SKIP or a failure.
  [[nodiscard]] std::string Start(const MailServerOptions& options);
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Dovecot's LMTP socket.
  std::filesystem::path socket_path() const { return dir_->path() / "run" / "lmtp"; }
  // The user's Maildir: Postfix's bbs and sysop (at nimbel.test), Dovecot's nimbel and sysop.
  std::filesystem::path maildir(const std::string& user) const;
  // The messages in the user's new/, once there are `count` of them or `limit` has passed.
  std::vector<std::string> WaitMessages(const std::string& user, std::size_t count,
                                        std::chrono::milliseconds limit) const;
  // The server's log so far.
  std::string Log() const;
  void Stop();

 private:
  std::string StartOnce(const MailServerOptions& options);

  MailServerKind kind_ = MailServerKind::kPostfix;
  std::optional<TempDir> dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Starts `server` for a test; false when the test must end here: skipped loudly without root
// or the package, failed when the server would not start.
inline bool Started(MailServer& server, const MailServerOptions& options) {
  const std::string why = server.Start(options);
  if (why.empty()) return true;
  if (why.find("need root") != std::string::npos ||
      why.find("not installed") != std::string::npos) {
    [&why]() { GTEST_SKIP() << why; }();
    return false;
  }
  ADD_FAILURE() << why;
  return false;
}

}  // namespace nimbel::test
