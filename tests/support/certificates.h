// Throw-away certificates for the TLS tests: a test CA, server certificates it signed, and a
// self-signed one, made once per test program with the openssl command.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace nimbel::test {

// In `dir`: ca (CN "Nimbel Test CA"), good (CN "server", localhost and 127.0.0.1, signed by ca),
// other (CN "server", other.example, signed by ca) and self (CN "self", other.example,
// self-signed), each NAME.pem and NAME.key, readable by Dovecot's users.
struct Certificates {
  TempDir dir;
  std::string error;  // "" when all were made, else the openssl command's complaint
  Certificates();
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // The certificate's SHA-256 as the openssl command prints it: upper case, colons.
  std::string Fingerprint(const std::string& name) const;

 private:
  void SelfSigned(const std::string& name, const std::string& subject, const std::string& ext);
  void Signed(const std::string& name, const std::string& san);
};

// The one set of the test program, made on first use; it lives as long as the program.
const Certificates& Certs();

}  // namespace nimbel::test
