// The test certificates, made with the openssl command.
#include "support/certificates.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/process.h"

namespace nimbel::test {
namespace {

// Runs the openssl command; "" when it worked, else its error output.
std::string OpenSsl(const std::vector<std::string>& args) {
  // env looks openssl up in PATH, so no fixed location is needed.
  std::vector<std::string> all = {"openssl"};
  all.insert(all.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess("/usr/bin/env", all, {.deadline = std::chrono::seconds(30)});
  // `args` must not be empty: its first entry, the subcommand, labels the error.
  return r.exit_code == 0 ? "" : "openssl " + args.front() + ": " + r.err;
}

}  // namespace

void Certificates::SelfSigned(const std::string& name, const std::string& subject,
                              const std::string& ext) {
  // Once a step has failed the later ones do nothing, so `error` keeps the first cause.
  if (error.empty())
    error =
        OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject,
                 "-keyout", Path(name + ".key"), "-out", Path(name + ".pem"), "-addext", ext});
}

// Needs ca.pem and ca.key, so the "ca" pair must have been made before.
void Certificates::Signed(const std::string& name, const std::string& san) {
  if (!error.empty()) return;
  // The extensions go in a file because signing takes them from -extfile and does not copy them
  // from the request by default.
  if (!WriteFile(dir / (name + ".ext"), "basicConstraints=CA:FALSE\nsubjectAltName=" + san +
                                            "\nextendedKeyUsage=serverAuth\n")) {
    error = "cannot write the extension file";
    return;
  }
  // Two steps: a new key with its request, then the CA's signature over that request.
  error = OpenSsl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=server", "-keyout",
                   Path(name + ".key"), "-out", Path(name + ".csr")});
  if (error.empty())
    error = OpenSsl({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.pem"), "-CAkey",
                     Path("ca.key"), "-set_serial", "2", "-days", "2", "-extfile",
                     Path(name + ".ext"), "-out", Path(name + ".pem")});
}

Certificates::Certificates() {
  // The CA comes first because the next two certificates are signed with its key.
  SelfSigned("ca", "/CN=Nimbel Test CA", "basicConstraints=critical,CA:TRUE");
  Signed("good", "DNS:localhost,IP:127.0.0.1");
  Signed("other", "DNS:other.example");
  SelfSigned("self", "/CN=self", "subjectAltName=DNS:other.example");
  // Dovecot's processes may run as another user.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  for (const char* name : {"ca", "good", "other", "self"}) {
    // Takes the error of a key that was never made, which would otherwise throw here and hide the
    // message in `error`.
    std::error_code ignored;
    std::filesystem::permissions(dir / (std::string(name) + ".key"),
                                 std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add, ignored);
  }
}

std::string Certificates::Fingerprint(const std::string& name) const {
  const ProcessResult r = RunProcess("/usr/bin/env", {"openssl", "x509", "-in", Path(name + ".pem"),
                                                      "-noout", "-fingerprint", "-sha256"});
  // The output is a label, "=" and the digits. With "=" at 3 and the last digit at 8, the result
  // is the 5 characters from 4 to 8, without the line end. No "=" means the command failed, and
  // the result is empty.
  const auto at = r.out.find('=');
  if (at == std::string::npos) return "";
  return r.out.substr(at + 1, r.out.find_last_not_of("\r\n") - at);
}

const Certificates& Certs() {
  static const auto* certs = new Certificates();  // lives for the whole run, like its files
  return *certs;
}

}  // namespace nimbel::test
