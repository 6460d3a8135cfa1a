// Real POP3 servers from unpacked Debian packages (Cyrus, Courier, solid-pop3d, perdition in
// front of Cyrus), each in network, mount and PID namespaces of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace nimbel::test {

enum class NsServerKind { kCyrus, kCourier, kSolidPop3d, kPerdition };

// What a server offers that a mode of the matrix needs.
struct NsServerOffers {
  bool stls = false;        // STLS on port 110
  bool pop3s = false;       // TLS from the first byte on port 995
  bool sasl_plain = false;  // AUTH PLAIN
  bool pipelining = false;  // PIPELINING in CAPA
};

NsServerOffers OffersOf(NsServerKind kind);
std::string NsServerName(NsServerKind kind);

// One server in its namespaces, listening on 127.0.0.1 ports 110 and 995 there; its packages
// come from fetch-servers.sh's roots, laid over /usr and /etc by in-root.sh, its syslog caught.
// Everything ends when the object goes. Needs root.
class NsServer {
 public:
  // `standalone`: solid-pop3d as its own daemon (-d, with its per-source connection limit)
  // instead of one process per connection.
  explicit NsServer(NsServerKind kind, bool standalone = false)
      : kind_(kind), standalone_(standalone) {}
  ~NsServer();
  NsServer(const NsServer&) = delete;
  NsServer& operator=(const NsServer&) = delete;

  // Writes the account, the certificate and the configuration, starts the server and waits for
  // its "+OK" greeting. Returns "" when it serves, else why not (for GTEST_SKIP).
  [[nodiscard]] std::string Start();
  // After a failed Start: true when the machine lacks what it needs (root, the unpacked
  // packages), false when the server itself did not come up.
  bool unavailable() const { return unavailable_; }
  std::string name() const { return NsServerName(kind_); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The PEM certificate (self-signed, CN localhost) both TLS ports present.
  std::filesystem::path cert() const { return dir_->path() / "etc/cert.pem"; }

  // Runs `work` on a thread inside the server's network namespace: its sockets, and the
  // processes it starts, reach the server at 127.0.0.1. False when it cannot enter.
  bool Within(const std::function<void()>& work) const;
  // Puts the messages (LF line ends) into the mailbox the server's own way: IMAP APPEND
  // (Cyrus, perdition), Maildir files (Courier), the mbox (solid-pop3d). False on failure.
  [[nodiscard]] bool AddMessages(const std::vector<std::string>& messages);
  // Every message as Python's poplib reads it over `mode` ("plain", "tls", "stls"): un-stuffed,
  // each line ended by LF; nothing deleted. nullopt when the session failed.
  std::optional<std::vector<std::string>> Capture(std::string_view mode) const;
  // Kills every process of the namespaces; idempotent.
  void Stop();
  // The caught syslog and the launcher's output, for failure messages.
  std::string Log() const;

 private:
  std::string Prepare();
  std::string WriteAccount();
  std::string WriteCertificate();
  std::string Configure();
  std::string ConfigureCyrus(bool behind_perdition);
  std::string ConfigureCourier();
  std::string Launch();
  std::string WaitServing();

  NsServerKind kind_;
  bool standalone_;
  bool unavailable_ = false;
  std::string user_ = "nimbel";
  std::string password_ = "secret";
  std::optional<TempDir> dir_;
  std::vector<std::string> roots_;
  std::string command_;  // the servers' start, run by bash inside the namespaces
  uid_t uid_ = 0;
  gid_t gid_ = 65534;
  uid_t courier_uid_ = 0;  // ours, or the system's when it has one
  std::size_t next_ = 1;   // the next message's number
  pid_t pid_ = -1;
  std::string netns_;
};

}  // namespace nimbel::test
