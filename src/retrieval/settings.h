// The one record of configuration values, written by the configuration reader only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbel::retrieval {

inline constexpr std::uint16_t kPop3Port = 110;
inline constexpr std::uint16_t kPop3sPort = 995;
inline constexpr std::string_view kUidFile = "nimbel.uid";

// How the connection is secured: not at all, TLS from the first byte, or STLS after the greeting.
enum class TlsMode { kNone, kImplicit, kStartTls };

// How the login goes: USER and PASS, or AUTH with one SASL mechanism.
enum class AuthMethod { kUser, kPlain, kXoauth2, kOauthBearer };

struct Settings {
  std::string popserver;
  std::string logon;
  std::string password;
  std::string thefile;
  bool deleteafter = false;
  std::uint16_t port = 0;  // 0: no port line, the protocol's default port
  TlsMode tls = TlsMode::kNone;
  std::string cafile;       // certificates to trust instead of the system's; empty: the system's
  std::string fingerprint;  // SHA-256 of the one certificate to accept; empty: verify the chain
  bool onlynew = false;     // fetch only messages whose unique id is not in the state file
  std::string uidfile;      // the state file; empty: kUidFile
  std::string delivery;     // how messages reach thefile; empty: replace it (see ParseDelivery)
  std::string semaphore;    // a file touched after a run that delivered mail; empty: none
  bool exitcodes = false;   // an exit code per outcome; no: 0 for every outcome
  std::string logfile;      // a log of the run's events; empty: none
  AuthMethod auth = AuthMethod::kUser;
  std::string passwordcommand;  // prints the password or token; empty: the password key
  bool pipelining = false;      // ask CAPA; pipeline the message loop when PIPELINING is listed
};

// The port to connect to: the configured one, else the default for the TLS mode.
inline std::uint16_t PortOf(const Settings& s) {
  if (s.port != 0) return s.port;
  return s.tls == TlsMode::kImplicit ? kPop3sPort : kPop3Port;
}

// The state file of onlynew: the configured one, else kUidFile in the working directory.
inline std::string UidFileOf(const Settings& s) {
  return s.uidfile.empty() ? std::string(kUidFile) : s.uidfile;
}

}  // namespace nimbel::retrieval
