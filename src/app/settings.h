// The one record of configuration values, written by the configuration reader only; the
// dialogue gets its share of it as retrieval::Options.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/settings.h"
#include "text/words.h"

namespace nimbel::app {

struct Settings {
  std::string popserver;
  std::string logon;
  std::string password;
  std::string thefile;
  bool deleteafter = false;
  std::uint16_t port = 0;  // 0: no port line, the protocol's default port
  retrieval::TlsMode tls = retrieval::TlsMode::kNone;
  std::string cafile;
  std::string fingerprint;
  bool onlynew = false;
  std::string uidfile;
  delivery::DeliveryChoice delivery{};  // empty value: replace
  std::string semaphore;                // a file touched after a run that delivered mail
  bool exitcodes = false;               // an exit code per outcome; no: 0 for every outcome
  std::string logfile;                  // a log of the run's events; empty: none
  retrieval::AuthMethod auth = retrieval::AuthMethod::kUser;
  std::string passwordcommand;  // prints the password or token; empty: the password key
  // OAuth2: the token got and refreshed by Nimbel itself; every field empty when not set.
  std::string oauth;  // microsoft, google or custom; empty: no OAuth2
  std::string oauthclientid;
  std::string oauthclientsecret;
  std::string oauthtenant;
  std::string oauthdeviceurl;
  std::string oauthauthurl;
  std::string oauthtokenurl;
  std::string oauthscope;
  std::string oauthcafile;
  std::string tokenfile;  // empty: nimbel.tok
  bool pipelining = false;
  bool utf8 = true;  // UTF8 before the login when the server lists it (CAPA asked); no: never
  // delivery smtp or lmtp: the envelope, and how Nimbel meets the mail server.
  std::vector<std::string> deliverto{};      // the recipients, one at least
  std::optional<std::string> deliverfrom{};  // the envelope sender; unset: the Return-Path
  std::string helo;                          // empty: this host's name
  bool delivertls = false;                   // starttls: STARTTLS, verified against cafile
  std::string deliveruser;                   // set: AUTH PLAIN with deliverpassword
  std::string deliverpassword;
};

// The words of the `tls` and `auth` values; any other word is the first row's value.
inline constexpr std::array<text::Named<retrieval::TlsMode>, 3> kTlsWords{{
    {"plain", retrieval::TlsMode::kNone},
    {"yes", retrieval::TlsMode::kImplicit},
    {"starttls", retrieval::TlsMode::kStartTls},
}};
inline constexpr std::array<text::Named<retrieval::AuthMethod>, 4> kAuthWords{{
    {"user", retrieval::AuthMethod::kUser},
    {"plain", retrieval::AuthMethod::kPlain},
    {"xoauth2", retrieval::AuthMethod::kXoauth2},
    {"oauthbearer", retrieval::AuthMethod::kOauthBearer},
}};
// The words of `delivertls`: true for STARTTLS to the mail server.
inline constexpr std::array<text::Named<bool>, 2> kDeliverTlsWords{{
    {"plain", false},
    {"starttls", true},
}};

// The dialogue's share of `settings`, with `secret` (the password, or what the password
// command gave) as its password.
[[nodiscard]] retrieval::Options OptionsOf(const Settings& settings, std::string secret);

[[nodiscard]] inline std::uint16_t PortOf(const Settings& s) {
  return retrieval::PortOf(s.port, s.tls);
}
[[nodiscard]] inline std::string UidFileOf(const Settings& s) {
  return retrieval::UidFileOf(s.uidfile);
}

}  // namespace nimbel::app
