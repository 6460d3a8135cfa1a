// The dialogue's share of the configuration.
#include "app/settings.h"

#include <utility>

namespace nimbel::app {

retrieval::Options OptionsOf(const Settings& s, std::string secret) {
  return {.popserver = s.popserver,
          .port = s.port,
          .tls = s.tls,
          .cafile = s.cafile,
          .fingerprint = s.fingerprint,
          .logon = s.logon,
          .password = std::move(secret),
          .auth = s.auth,
          .pipelining = s.pipelining,
          .utf8 = s.utf8,
          .thefile = s.thefile,
          .delivery = s.delivery,
          .deleteafter = s.deleteafter,
          .onlynew = s.onlynew,
          .uidfile = s.uidfile};
}

}  // namespace nimbel::app
