// The Settings of an in-process session test: user "u", password "p", a server on loopback.
#pragma once

#include <cstdint>

#include "retrieval/settings.h"
#include "support/temp_dir.h"

namespace nimbel::test {

// Fetches from 127.0.0.1:`port` as "u"/"p" into mail.txt in `dir`.
inline retrieval::Options TestSettings(std::uint16_t port, const TempDir& dir) {
  retrieval::Options s;
  s.popserver = "127.0.0.1";
  s.logon = "u";
  s.password = "p";
  s.thefile = (dir / "mail.txt").string();
  s.port = port;
  return s;
}

}  // namespace nimbel::test
