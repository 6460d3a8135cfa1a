// Fuzz target: ParseConfig and CheckConfig on arbitrary bytes, against a reference reader
// written from the file format's rules; no value may ever exceed 255 characters.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "app/config.h"
#include "fuzz/check.h"
#include "text/text.h"

namespace {

using nimbel::fuzz::Require;
using nimbel::retrieval::AuthMethod;
using nimbel::retrieval::TlsMode;

// A raw line is cut to this many bytes before its key is split off, so key and blanks use up part
// of it: after "logon " at most 249 characters are left for the value.
constexpr std::size_t kLineLimit = 255;

struct Reference {
  std::string popserver, logon, password, thefile, port, cafile, fingerprint, delivery,
      passwordcommand;
  bool deleteafter = false;
  TlsMode tls = TlsMode::kNone;
  AuthMethod auth = AuthMethod::kUser;
  // A key this reference does not judge, whose rules reach other keys (OAuth2, a mail server):
  // such a file's values are still compared, its checked record is not.
  bool beyond = false;
};

// The keys whose value changes what other keys require or mean.
bool BeyondTheReference(std::string_view key) {
  return key.starts_with("oauth") || key.starts_with("deliver") || key == "helo" ||
         key == "tokenfile";
}

// Folds only ASCII letters, independent of the locale; other bytes pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(' ');
  // An all-blank input has to leave here, since substr would throw on npos as a start. The result
  // is a view into `s`, so the text behind `s` must outlive it.
  if (first == s.npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Expects text already lowered. Any other value, empty included, gives kNone, so a later bad "tls"
// line undoes an earlier "yes".
TlsMode TlsOf(std::string_view lower_value) {
  if (lower_value == "yes") return TlsMode::kImplicit;
  if (lower_value == "starttls") return TlsMode::kStartTls;
  return TlsMode::kNone;
}

AuthMethod AuthOf(std::string_view lower_value) {
  if (lower_value == "plain") return AuthMethod::kPlain;
  if (lower_value == "xoauth2") return AuthMethod::kXoauth2;
  if (lower_value == "oauthbearer") return AuthMethod::kOauthBearer;
  return AuthMethod::kUser;
}

// Tabs count as spaces; the key is the first word, the value the rest without outer blanks.
void Apply(std::string_view raw, Reference& r) {
  std::string line(raw.substr(0, kLineLimit));
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  const std::string_view words = Trim(line);
  const std::size_t space = words.find(' ');
  const std::string key = Lower(words.substr(0, space));
  const std::string value(space == words.npos ? "" : Trim(words.substr(space + 1)));
  if (key == "popserver") r.popserver = value;
  if (key == "logon") r.logon = value;
  if (key == "password") r.password = value;
  if (key == "thefile") r.thefile = value;
  if (key == "port") r.port = value;
  if (key == "cafile") r.cafile = value;
  if (key == "fingerprint") r.fingerprint = value;
  if (key == "delivery") r.delivery = value;
  if (key == "deleteafter") r.deleteafter = Lower(value) == "yes";
  if (key == "tls") r.tls = TlsOf(Lower(value));
  if (key == "auth") r.auth = AuthOf(Lower(value));
  if (key == "passwordcommand") r.passwordcommand = value;
  if (BeyondTheReference(key) && !value.empty()) r.beyond = true;
}

// The data ends at the first Ctrl-Z; lines end at CR LF, CR or LF.
Reference Read(std::string_view bytes) {
  // Cutting before the lines are split means a Ctrl-Z inside a line still leaves the part before
  // it as the last line. Without one, find gives npos and everything is kept.
  bytes = bytes.substr(0, bytes.find('\x1a'));
  Reference r;
  for (;;) {
    const std::size_t end = bytes.find_first_of("\r\n");
    // Applied before the end test, so that a last line with no line end still counts.
    Apply(bytes.substr(0, end), r);
    if (end == bytes.npos) return r;
    // CR LF must go as one end: for "a\r\nb", `end` is 1 and three bytes are removed, leaving "b".
    // The size test covers a CR that is the last byte.
    const bool crlf = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
    bytes.remove_prefix(end + (crlf ? 2 : 1));
  }
}

// A delivery value names a kind alone, or "command" and a command line after blanks.
bool GoodDelivery(std::string_view value) {
  // The value comes in trimmed with tabs already turned to spaces, so a space proves that more
  // text follows. Thus "command" alone and "mbox x" are both refused, while an empty value passes.
  const std::size_t space = value.find(' ');
  const std::string kind = Lower(value.substr(0, space));
  const bool more = space != value.npos;
  if (kind == "command") return more;
  return !more && (kind.empty() || kind == "replace" || kind == "append" || kind == "maildir" ||
                   kind == "mbox");
}

std::string NotDefined(std::string_view reason) { return nimbel::app::NotDefinedMessage(reason); }

// The first problem in the check order, and the port a clean file gives.
std::string ExpectedProblem(const Reference& r, std::uint16_t& port) {
  // Stays 0 when the file gives no port. Only the first problem is returned, so the order of the
  // tests below is part of what is compared.
  port = 0;
  if (r.popserver.empty()) return NotDefined("Please define your POP3 server");
  if (r.logon.empty()) return NotDefined("Please define your logon name");
  // Either a password or a command for it is enough.
  if (r.password.empty() && r.passwordcommand.empty()) {
    return NotDefined("Please define your password");
  }
  if (r.thefile.empty()) return NotDefined("Please define the filename");
  if (!r.port.empty()) {
    const auto n = nimbel::text::TextToNumber(r.port);
    // The range is tested before the cast, which would turn 65536 into 0. The number rule also
    // takes hexadecimal, so "$6E" gives port 110.
    if (!n.ok() || n.value < 1 || n.value > 65535) return nimbel::app::BadPortMessage(r.port);
    port = static_cast<std::uint16_t>(n.value);
  }
  // Tested last, so `port` may already be set when a delivery problem is returned.
  if (!GoodDelivery(r.delivery)) return nimbel::app::DeliveryMessage(r.delivery);
  return {};
}

// The values as read, before any conversion.
void CheckValues(const nimbel::app::ConfigFile& got, const Reference& want) {
  // Covers every stored value, including those of keys missing from the table below.
  for (const std::string& value : got.values) {
    Require(value.size() <= nimbel::text::kMaxText, "a value longer than 255 characters");
  }
  // The keys deleteafter, tls and auth are left out because the reference keeps them only in
  // converted form; CheckFields compares those.
  const std::pair<const char*, const std::string*> texts[] = {
      {"popserver", &want.popserver},
      {"logon", &want.logon},
      {"password", &want.password},
      {"thefile", &want.thefile},
      {"port", &want.port},
      {"cafile", &want.cafile},
      {"fingerprint", &want.fingerprint},
      {"delivery", &want.delivery},
      {"passwordcommand", &want.passwordcommand},
  };
  for (const auto& [key, value] : texts) {
    Require(nimbel::app::ValueOf(got, key) == *value, "a value differs from the reference's");
  }
}

// The record after the check: every field the reference knows.
void CheckFields(const nimbel::app::Settings& s, const Reference& want) {
  Require(s.popserver == want.popserver, "popserver differs from the reference reader's");
  Require(s.logon == want.logon, "logon differs from the reference reader's");
  Require(s.password == want.password, "password differs from the reference reader's");
  Require(s.thefile == want.thefile, "thefile differs from the reference reader's");
  Require(s.cafile == want.cafile, "cafile differs from the reference reader's");
  Require(s.fingerprint == want.fingerprint, "fingerprint differs from the reference reader's");
  Require(s.deleteafter == want.deleteafter, "deleteafter differs from the reference reader's");
  Require(s.tls == want.tls, "tls differs from the reference reader's");
  Require(s.auth == want.auth, "auth differs from the reference reader's");
  Require(s.passwordcommand == want.passwordcommand,
          "passwordcommand differs from the reference's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes, std::ios::in | std::ios::binary);
  const nimbel::app::ConfigFile got = nimbel::app::ParseConfig(in);
  Require(got.read_error == 0, "a read error on data held in memory");
  Reference want = Read(bytes);
  CheckValues(got, want);
  const std::string kind = Lower(want.delivery.substr(0, want.delivery.find(' ')));
  if (want.beyond || kind == "smtp" || kind == "lmtp") return 0;
  std::uint16_t port = 0;
  const std::string problem = ExpectedProblem(want, port);
  nimbel::app::Settings settings;
  Require(nimbel::app::CheckConfig(got, settings) == problem,
          "CheckConfig reports another problem");
  CheckFields(settings, want);
  Require(!problem.empty() || settings.port == port, "the checked port differs");
  return 0;
}
