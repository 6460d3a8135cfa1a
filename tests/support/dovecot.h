// A private Dovecot POP3 server for tests: its own configuration, account and Maildir.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/pop3_client.h"
#include "support/pop3_text.h"
#include "support/temp_dir.h"

namespace nimbel::test {

struct DovecotOptions {
  std::string user = "nimbel";      // no ":" in the user name or the password
  std::string password = "secret";  // plaintext, allowed on loopback
  // A network namespace file (/run/netns/NAME, /proc/PID/ns/net) to run the server in, with its
  // loopback up; empty: the caller's own.
  std::string netns;
  // The one address it listens on, IPv4 or IPv6 ("::1").
  std::string listen = "127.0.0.1";
  std::chrono::milliseconds start_limit = std::chrono::seconds(15);
  // PEM files of the server's certificate (chain) and key: STLS is offered on port(), and
  // pop3s_port() speaks TLS from the first byte. Empty: plain text only.
  std::string tls_cert;
  std::string tls_key;
  // A token-introspection URL: AUTH then offers XOAUTH2 and OAUTHBEARER, checked there.
  std::string oauth2_url;
};

// The tests/support/dovecot/run-dovecot.sh that writes the instance's layout and configuration.
std::filesystem::path DovecotScript();

// One Dovecot master (dovecot -F, our child) serving POP3 on 127.0.0.1 from a Maildir in a
// scratch directory of its own. Stopped, and the directory removed, when the object goes.
class Dovecot {
 public:
  Dovecot() = default;
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Prepares the directory, starts the master and waits until the port greets with "+OK".
  // Returns "" when it serves, else why it cannot (not installed, not permitted: the log's tail),
  // for GTEST_SKIP.
  [[nodiscard]] std::string Start(const DovecotOptions& options = {});
  // The accessors and the mailbox functions below are for a started server only.
  std::uint16_t port() const { return port_; }
  std::uint16_t pop3s_port() const { return pop3s_port_; }  // 0 without TLS
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::filesystem::path maildir() const { return dir() / "Maildir"; }

  // Puts `bytes` into the mailbox unchanged as the next message (a file in new/, owned by the
  // mail user). Dovecot serves its lines with CR LF and byte-stuffed. False when writing failed.
  [[nodiscard]] bool AddMessage(std::string_view bytes);
  // The messages in the Maildir: files in new/ and cur/.
  std::size_t CountMessages() const;
  // SIGTERM to the master, a bounded wait, then SIGKILL. True when the master ended on SIGTERM
  // (or had already ended); idempotent.
  bool Stop();
  // Dovecot's log so far, for failure messages.
  std::string Log() const;

 private:
  std::string StartOnce(const DovecotOptions& options);

  std::optional<TempDir> dir_;
  std::uint16_t port_ = 0;
  std::uint16_t pop3s_port_ = 0;
  pid_t pid_ = -1;
  uid_t mail_uid_ = 0;
  gid_t mail_gid_ = 0;
};

// Runs `work` on a thread inside the network namespace file `netns` (on this thread when empty),
// so that the sockets it makes belong there. False when the namespace cannot be entered.
bool InNetns(const std::string& netns, const std::function<void()>& work);

}  // namespace nimbel::test
