// A private Glewlwyd (Debian's OAuth2 provider) for tests: its own SQLite database, plugin
// instance, user and clients, on 127.0.0.1 over HTTPS with a throw-away CA, or plain HTTP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace nimbel::test {

struct GlewlwydOptions {
  int access_seconds = 3600;  // how long an access token it issues is good for
  // HTTPS with a certificate from a throw-away CA (cafile()); introspection_url() is then a
  // second instance on the same database over plain HTTP, for a checker not given the CA.
  bool tls = true;
};

// One glewlwyd process (our child) set up by tests/support/glewlwyd/run-glewlwyd.sh: the user
// "nimbel" (password "secret") with the scope "pop", the public client "nimbel-device" (device
// grant, refresh tokens that rotate) and "nimbel-dovecot" (secret "introspect"), which may
// introspect tokens. Stopped by its PID, and the directory removed, when the object goes.
class Glewlwyd {
 public:
  Glewlwyd() = default;
  ~Glewlwyd();
  Glewlwyd(const Glewlwyd&) = delete;
  Glewlwyd& operator=(const Glewlwyd&) = delete;

  // Creates the database, starts the server and sets it up. Returns "" when it serves, else why
  // it cannot, for GTEST_SKIP.
  [[nodiscard]] std::string Start(const GlewlwydOptions& options = {});
  // http(s)://127.0.0.1:PORT/api/oidc/`endpoint` (device_authorization/, token/, introspect).
  std::string url(const std::string& endpoint) const;
  // The PEM file of the CA that signed the HTTPS certificate; "" over plain HTTP.
  std::string cafile() const;
  // The introspection URL with the introspecting client's credentials in it, for Dovecot.
  std::string introspection_url() const;
  // What the user's browser does for `user_code`: signs in, consents, confirms. "" when the
  // code was accepted, else why not.
  [[nodiscard]] std::string Approve(const std::string& user_code) const;
  // SIGTERM to each instance, a bounded wait, then SIGKILL; idempotent.
  void Stop();
  // Glewlwyd's log so far, for failure messages.
  std::string Log() const;

 private:
  [[nodiscard]] std::string StartPlain();

  std::optional<TempDir> dir_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::uint16_t plain_port_ = 0;  // the introspecting instance's; port_ without TLS
  pid_t pid_ = -1;
  pid_t plain_pid_ = -1;
};

}  // namespace nimbel::test
