// The configuration keys and how a value of each kind reaches its field.
#include "app/settings_table.h"

#include <algorithm>
#include <array>

#include "app/config.h"
#include "delivery/delivery.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::app {
namespace {

// Any other word is a plain connection.
std::string StoreTls(std::string_view value, Settings& s) {
  s.tls = text::ValueNamed(kTlsWords, value).value_or(retrieval::TlsMode::kNone);
  return {};
}

// Any other word is the plain USER and PASS login.
std::string StoreAuth(std::string_view value, Settings& s) {
  s.auth = text::ValueNamed(kAuthWords, value).value_or(retrieval::AuthMethod::kUser);
  return {};
}

// Only "no" turns it off: the key is on unless said otherwise.
std::string StoreUtf8(std::string_view value, Settings& s) {
  s.utf8 = !text::EqualNoCase(value, "no");
  return {};
}

// Addresses split on blanks and commas.
std::string StoreDeliverTo(std::string_view value, Settings& s) {
  s.deliverto.clear();
  std::string rest(value);
  text::ReplaceChar(rest, ',', ' ');
  for (std::string word = text::TakeToken(' ', rest); !word.empty() || !rest.empty();
       word = text::TakeToken(' ', rest)) {
    if (!word.empty()) s.deliverto.push_back(word);
  }
  return {};
}

// An empty value is no setting: the message's Return-Path decides.
std::string StoreDeliverFrom(std::string_view value, Settings& s) {
  if (!value.empty()) s.deliverfrom = std::string(value);
  return {};
}

// Any other word is a plain connection, as for `tls`.
std::string StoreDeliverTls(std::string_view value, Settings& s) {
  s.delivertls = text::ValueNamed(kDeliverTlsWords, value).value_or(false);
  return {};
}

std::string StoreDelivery(std::string_view value, Settings& s) {
  const auto choice = delivery::ParseDelivery(value);
  if (!choice) return DeliveryMessage(value);
  s.delivery = *choice;
  return {};
}

constexpr std::array kTable = {
    Setting{"popserver", &Settings::popserver, "", "host name or dotted address of the POP3 server",
            "Please define your POP3 server"},
    Setting{"logon", &Settings::logon, "", "user name, sent with USER",
            "Please define your logon name"},
    Setting{"password", &Settings::password, "",
            "password (or token), sent with PASS or AUTH; not needed with passwordcommand",
            "Please define your password"},
    Setting{"thefile", &Settings::thefile, "",
            "the mailbox file; replaced on every run that finds mail",
            "Please define the filename"},
    Setting{"deleteafter", &Settings::deleteafter, "no",
            "yes: delete each message on the server once it is safely in the file", ""},
    Setting{"port", NumberField{&Settings::port, 1, 65535, "a port"}, "110; 995 with tls yes",
            "the server's TCP port", ""},
    Setting{"tls", WordField{StoreTls}, "plain",
            "yes: TLS from the first byte; starttls: STLS after the greeting; else plain", ""},
    Setting{"cafile", &Settings::cafile, "the system's store",
            "PEM certificates to trust instead of the system's", ""},
    Setting{"fingerprint", &Settings::fingerprint, "",
            "SHA-256 of the one certificate to accept, for self-signed servers", ""},
    Setting{"onlynew", &Settings::onlynew, "no",
            "yes: fetch only the messages not fetched before (by their UIDL ids)", ""},
    Setting{"uidfile", &Settings::uidfile, "nimbel.uid",
            "the state file of onlynew: the ids of the messages already fetched", ""},
    Setting{"delivery", WordField{StoreDelivery}, "replace",
            "replace, append, maildir, mbox, command CMD, smtp HOST[:PORT] or lmtp HOST:PORT|/PATH",
            ""},
    Setting{"semaphore", &Settings::semaphore, "",
            "a file created or touched after a run that delivered mail", ""},
    Setting{"exitcodes", &Settings::exitcodes, "no",
            "yes: an exit code per outcome (10 no new mail, 11-16 the failed step)", ""},
    Setting{"logfile", &Settings::logfile, "", "a file that gets one line per event of each run",
            ""},
    Setting{"auth", WordField{StoreAuth}, "user",
            "user: USER and PASS; plain, xoauth2, oauthbearer: AUTH with that mechanism", ""},
    Setting{"passwordcommand", &Settings::passwordcommand, "",
            "a command whose first output line is the password or token", ""},
    Setting{"oauth", &Settings::oauth, "",
            "microsoft, google or custom: get and refresh the OAuth2 token (nimbel authorize)", ""},
    Setting{"oauthclientid", &Settings::oauthclientid, "",
            "the client id of the application registered with the provider", ""},
    Setting{"oauthclientsecret", &Settings::oauthclientsecret, "",
            "the client secret, when the provider gave one (Google desktop clients)", ""},
    Setting{"oauthtenant", &Settings::oauthtenant, "common",
            "Microsoft: common, consumers, organizations or the tenant's id or domain", ""},
    Setting{"oauthdeviceurl", &Settings::oauthdeviceurl, "the preset's",
            "the device authorization endpoint (custom: set it for the device code flow)", ""},
    Setting{"oauthauthurl", &Settings::oauthauthurl, "the preset's",
            "the authorization endpoint of the browser (loopback) flow", ""},
    Setting{"oauthtokenurl", &Settings::oauthtokenurl, "the preset's", "the token endpoint", ""},
    Setting{"oauthscope", &Settings::oauthscope, "the preset's",
            "the scope asked for (space-separated)", ""},
    Setting{"oauthcafile", &Settings::oauthcafile, "the system's store",
            "PEM certificates to trust for the OAuth2 endpoints instead of the system's", ""},
    Setting{"tokenfile", &Settings::tokenfile, "nimbel.tok",
            "the token file of oauth: the tokens and whom they were issued for", ""},
    Setting{"pipelining", &Settings::pipelining, "no",
            "yes: send the message loop's commands ahead when the server lists PIPELINING", ""},
    Setting{"utf8", WordField{StoreUtf8}, "yes",
            "no: never ask for messages as stored (UTF8), even when the server offers it", ""},
    Setting{"deliverto", WordField{StoreDeliverTo}, "",
            "the recipient address(es) the mail server delivers to: required with smtp or lmtp",
            ""},
    Setting{"deliverfrom", WordField{StoreDeliverFrom}, "the message's Return-Path, else <>",
            "the envelope sender given to the mail server; <> for none", ""},
    Setting{"helo", &Settings::helo, "this host's name",
            "the name Nimbel gives in EHLO (LHLO) to the mail server", ""},
    Setting{"delivertls", WordField{StoreDeliverTls}, "plain",
            "starttls: STARTTLS to the mail server, verified against cafile; else plain", ""},
    Setting{"deliveruser", &Settings::deliveruser, "",
            "the user name for AUTH PLAIN to the mail server, when it requires one", ""},
    Setting{"deliverpassword", &Settings::deliverpassword, "",
            "the password for AUTH PLAIN to the mail server", ""},
};

}  // namespace

std::span<const Setting> SettingsTable() { return kTable; }

const Setting* FindSetting(std::string_view name) {
  // A linear scan; the result points into the constant table, so it stays valid for the whole run.
  const auto* row = std::find_if(kTable.begin(), kTable.end(), [name](const Setting& s) {
    return text::EqualNoCase(s.name, name);
  });
  return row == kTable.end() ? nullptr : row;
}

SettingKind KindOf(const Setting& setting) {
  // Relies on SettingKind listing its values in the order of the variant's alternatives: a
  // NumberField has index 2, which is kNumber. Reorder both together.
  return static_cast<SettingKind>(setting.field.index());
}

}  // namespace nimbel::app
