// Private mbox POP3 servers for tests (popa3d, GNU pop3d): one connection, one server process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/pop3_client.h"
#include "support/temp_dir.h"

namespace nimbel::test {

enum class SpoolServerKind { kPopa3d, kGnuPop3d };

// The directory fetch-servers.sh unpacks the servers into: $NIMBEL_POP3_SERVERS, else
// /var/cache/nimbel/pop3-servers.
std::filesystem::path SpoolServersDir();
// tests/support/pop3_servers/fetch-servers.sh, which fills that directory.
std::filesystem::path SpoolServersScript();

// An inetd-style POP3 server reading the system mailbox /var/mail/USER, started per connection
// by our own accept loop on 127.0.0.1. Each server process runs in a private mount namespace in
// which /etc/passwd, /etc/shadow, /var/mail (and /var/lib for popa3d) are this object's scratch
// copies holding the test account, so nothing of the host changes. Needs root.
class SpoolServer {
 public:
  explicit SpoolServer(SpoolServerKind kind) : kind_(kind) {}
  ~SpoolServer();
  SpoolServer(const SpoolServer&) = delete;
  SpoolServer& operator=(const SpoolServer&) = delete;

  // Writes the account and an empty mailbox, starts listening and waits for a "+OK" greeting.
  // Returns "" when it serves, else why it cannot (not unpacked, not root, the log), for
  // GTEST_SKIP.
  [[nodiscard]] std::string Start();
  std::string name() const;
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // Appends `message` (LF line ends, no line starting "From ") to the mailbox behind a From_
  // line. False when writing failed.
  [[nodiscard]] bool AddMessage(std::string_view message);
  // Stops accepting, kills the server processes still running and reaps them; idempotent.
  void Stop();
  // What the server processes wrote to standard error so far, for failure messages.
  std::string Log() const;

 private:
  std::string Prepare();
  std::string WriteAccount();
  void AcceptLoop();
  void Spawn(int connection);

  SpoolServerKind kind_;
  std::string user_ = "nimbel";
  std::string password_ = "secret";
  std::optional<TempDir> dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 65534;
  std::filesystem::path binary_;
  std::vector<std::string> argv_;
  std::vector<std::pair<std::string, std::string>> binds_;  // source, target
  test::Fd listener_;
  test::Fd log_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<pid_t> children_;  // touched by the accept loop only, until it is joined
};

}  // namespace nimbel::test
