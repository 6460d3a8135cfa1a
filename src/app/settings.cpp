// The dialogue's share of the configuration.
#include "app/settings.h"

#include <utility>

namespace nimbel::app {
namespace {

// The delivery with the mail server's keys beside it; the POP3 server's fingerprint cannot
// pin another server, so only its trust store goes along.
delivery::DeliveryChoice DeliveryOf(const Settings& s) {
  delivery::DeliveryChoice choice = s.delivery;
  delivery::MailServerChoice& m = choice.mail_server;
  m.recipients = s.deliverto;
  m.sender = s.deliverfrom;
  m.helo = s.helo;
  m.starttls = s.delivertls;
  m.cafile = s.cafile;
  m.user = s.deliveruser;
  m.password = s.deliverpassword;
  return choice;
}

}  // namespace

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
          .delivery = DeliveryOf(s),
          .deleteafter = s.deleteafter,
          .onlynew = s.onlynew,
          .uidfile = s.uidfile};
}

}  // namespace nimbel::app
