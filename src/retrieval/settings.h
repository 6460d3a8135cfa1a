// The one record of configuration values, written by the configuration reader only.
#pragma once

#include <cstdint>
#include <string>

namespace nimbel::retrieval {

inline constexpr std::uint16_t kPop3Port = 110;

struct Settings {
  std::string popserver;
  std::string logon;
  std::string password;
  std::string thefile;
  bool deleteafter = false;
  std::uint16_t port = 0;  // 0: no port line, the protocol's default port
};

}  // namespace nimbel::retrieval
