// The one record of configuration values, written by the configuration reader only.
#pragma once

#include <cstdint>
#include <string>

namespace nimbel::retrieval {

inline constexpr std::uint16_t kPop3Port = 110;
inline constexpr std::uint16_t kPop3sPort = 995;

// How the connection is secured: not at all, TLS from the first byte, or STLS after the greeting.
enum class TlsMode { kNone, kImplicit, kStartTls };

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
  bool pipelining = false;  // ask CAPA; pipeline the message loop when PIPELINING is listed
};

// The port to connect to: the configured one, else the default for the TLS mode.
inline std::uint16_t PortOf(const Settings& s) {
  if (s.port != 0) return s.port;
  return s.tls == TlsMode::kImplicit ? kPop3sPort : kPop3Port;
}

}  // namespace nimbel::retrieval
