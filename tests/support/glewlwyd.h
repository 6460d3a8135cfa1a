// A private Glewlwyd (Debian's OAuth2 provider) for tests: its own SQLite database, plugin
// instance, user and clients, on 127.0.0.1 over plain HTTP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace nimbel::test {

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

  // Creates the database, starts the server and sets it up; access tokens are good for
  // `access_seconds`. Returns "" when it serves, else why it cannot, for GTEST_SKIP.
  [[nodiscard]] std::string Start(int access_seconds = 3600);
  // http://127.0.0.1:PORT/api/oidc/`endpoint` (device_authorization, token, introspect).
  std::string url(const std::string& endpoint) const;
  // The introspection URL with the introspecting client's credentials in it, for Dovecot.
  std::string introspection_url() const;
  // What the user's browser does for `user_code`: signs in, consents, confirms. "" when the
  // code was accepted, else why not.
  [[nodiscard]] std::string Approve(const std::string& user_code) const;
  // SIGTERM, a bounded wait, then SIGKILL; idempotent.
  void Stop();
  // Glewlwyd's log so far, for failure messages.
  std::string Log() const;

 private:
  std::optional<TempDir> dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace nimbel::test
