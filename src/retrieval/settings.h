// What the dialogue is run with: the part of the configuration it uses, the secret included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/choice.h"

namespace nimbel::retrieval {

inline constexpr std::uint16_t kPop3Port = 110;
inline constexpr std::uint16_t kPop3sPort = 995;
inline constexpr std::string_view kUidFile = "nimbel.uid";

// How the connection is secured: not at all, TLS from the first byte, or STLS after the greeting.
enum class TlsMode { kNone, kImplicit, kStartTls };

// How the login goes: USER and PASS, or AUTH with one SASL mechanism.
enum class AuthMethod { kUser, kPlain, kXoauth2, kOauthBearer };

struct Options {
  std::string popserver;
  std::uint16_t port = 0;  // 0: the protocol's default port
  TlsMode tls = TlsMode::kNone;
  std::string cafile;       // certificates to trust instead of the system's; empty: the system's
  std::string fingerprint;  // SHA-256 of the one certificate to accept; empty: verify the chain
  std::string logon;
  std::string password;  // the password or token, from the file or the password command
  AuthMethod auth = AuthMethod::kUser;
  bool pipelining = false;  // ask CAPA; pipeline the message loop when PIPELINING is listed
  bool utf8 = true;         // send UTF8 before the login when CAPA was asked and lists it
  std::string thefile;
  delivery::DeliveryChoice delivery{};
  bool deleteafter = false;
  bool onlynew = false;  // fetch only messages whose unique id is not in the state file
  std::string uidfile;   // the state file; empty: kUidFile
};

// The port to connect to: the configured one, else the default for the TLS mode.
inline std::uint16_t PortOf(std::uint16_t port, TlsMode tls) {
  if (port != 0) return port;
  return tls == TlsMode::kImplicit ? kPop3sPort : kPop3Port;
}
inline std::uint16_t PortOf(const Options& o) { return PortOf(o.port, o.tls); }

// The state file of onlynew: the configured one, else kUidFile in the working directory.
inline std::string UidFileOf(std::string_view uidfile) {
  return uidfile.empty() ? std::string(kUidFile) : std::string(uidfile);
}
inline std::string UidFileOf(const Options& o) { return UidFileOf(o.uidfile); }

}  // namespace nimbel::retrieval
