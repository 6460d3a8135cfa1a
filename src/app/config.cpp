// The configuration file: reading its lines, converting the values by the table, the stops.
#include "app/config.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <utility>

#include "app/config_source.h"
#include "app/file_clash.h"
#include "app/oauth_run.h"
#include "delivery/delivery.h"
#include "runtime/runtime.h"
#include "sys/error.h"
#include "sys/files.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::app {
namespace {

constexpr std::istream::int_type kCtrlZ = 26;
constexpr std::istream::int_type kEnd = std::istream::traits_type::eof();

// The file ends where no character is left or the next one is a Ctrl-Z.
bool AtEnd(std::istream& in) {
  const auto c = in.peek();
  return c == kEnd || c == kCtrlZ;
}

// One line of the file and whether characters other than blanks were dropped from its end.
struct ConfigLine {
  std::string text;
  bool cut = false;
};

// One line without its end (CR LF, CR or LF); characters past the 255th are read and dropped.
ConfigLine ReadLine(std::istream& in) {
  ConfigLine line;
  while (!AtEnd(in)) {
    const auto c = std::istream::traits_type::to_char_type(in.get());
    if (c == '\n') break;
    if (c == '\r') {
      if (in.peek() == '\n') in.get();
      break;
    }
    if (line.text.size() < text::kMaxText) {
      line.text.push_back(c);
    } else if (c != ' ' && c != '\t') {
      line.cut = true;  // blanks past the limit would have been stripped anyway
    }
  }
  return line;
}

std::size_t RowOf(const Setting& setting) {
  return static_cast<std::size_t>(&setting - SettingsTable().data());
}

// A line whose first word is no key is ignored.
void ApplyLine(ConfigLine config_line, ConfigFile& config) {
  std::string& line = config_line.text;
  text::ReplaceChar(line, '\t', ' ');
  line = text::StripSpaces(line);
  const Setting* setting = FindSetting(text::StripSpaces(text::TakeToken(' ', line)));
  if (setting == nullptr) return;
  config.values[RowOf(*setting)] = text::StripSpaces(line);
  config.cut[RowOf(*setting)] = config_line.cut;
}

// Puts one value into its field; returns the range message of a bad number.
struct Store {
  const Setting& setting;
  std::string_view value;
  Settings& s;

  std::string operator()(TextField field) const {
    s.*field = std::string(value);
    return {};
  }
  std::string operator()(FlagField field) const {
    s.*field = text::EqualNoCase(value, "yes");
    return {};
  }
  std::string operator()(const NumberField& number) const {
    if (value.empty()) return {};  // the field keeps its default
    const text::NumberResult n = text::TextToNumber(value);
    if (!n.ok() || n.value < number.low || n.value > number.high) {
      return RangeMessage(setting, value);
    }
    s.*number.field = static_cast<std::uint16_t>(n.value);
    return {};
  }
  std::string operator()(const WordField& word) const { return word.store(value, s); }
};

// A password command, or the OAuth2 token, stands in for the password.
bool Supplied(const ConfigFile& config, const Setting& setting) {
  if (!config.values[RowOf(setting)].empty()) return true;
  return setting.name == "password" &&
         (!ValueOf(config, "passwordcommand").empty() || !ValueOf(config, "oauth").empty());
}

std::string FirstMissing(const ConfigFile& config) {
  for (const Setting& setting : SettingsTable()) {
    if (!setting.missing.empty() && !Supplied(config, setting)) {
      return NotDefinedMessage(setting.missing);
    }
  }
  return {};
}

// The rules across keys of a mail server delivery: the recipients, AUTH's two keys together,
// and addresses that can stand in an SMTP command. Empty for every other delivery.
std::string MailServerMessage(const Settings& s) {
  const delivery::DeliveryKind kind = s.delivery.kind;
  if (kind != delivery::DeliveryKind::kSmtp && kind != delivery::DeliveryKind::kLmtp) return {};
  if (s.deliverto.empty()) {
    return NotDefinedMessage("Please define deliverto, the address the mail server delivers to");
  }
  if (s.deliveruser.empty() != s.deliverpassword.empty()) {
    return "Oops!  \"deliveruser\" and \"deliverpassword\" go together, please check "
           "NIMBEL.CFG!\a\a";
  }
  std::string problem = delivery::MailServerProblem(OptionsOf(s, {}).delivery);
  if (problem.empty()) return {};
  if (problem.ends_with('.')) problem.pop_back();
  return "Oops!  " + problem + ", please check NIMBEL.CFG!\a\a";
}

}  // namespace

ConfigFile ParseConfig(std::istream& in) {
  ConfigFile config;
  errno = 0;
  // An empty file still yields one (empty) line.
  do {
    ApplyLine(ReadLine(in), config);
  } while (!AtEnd(in));
  if (in.bad()) config.read_error = errno != 0 ? errno : EIO;
  return config;
}

std::string& ValueOf(ConfigFile& config, std::string_view name) {
  return config.values.at(RowOf(*FindSetting(name)));
}

const std::string& ValueOf(const ConfigFile& config, std::string_view name) {
  return config.values.at(RowOf(*FindSetting(name)));
}

std::string CheckConfig(const ConfigFile& config, Settings& settings) {
  std::string bad;
  for (const Setting& setting : SettingsTable()) {
    std::string message =
        std::visit(Store{setting, config.values[RowOf(setting)], settings}, setting.field);
    if (bad.empty()) bad = std::move(message);
  }
  // The token is for an AUTH mechanism that carries it; `auth` written says otherwise.
  if (!settings.oauth.empty() && ValueOf(config, "auth").empty()) {
    settings.auth = retrieval::AuthMethod::kXoauth2;
  }
  // A missing required key is reported before any bad value, a bad value before a rule across
  // keys.
  std::string missing = FirstMissing(config);
  if (!missing.empty()) return missing;
  if (!bad.empty()) return bad;
  std::string across = OauthConfigProblem(settings);
  return across.empty() ? MailServerMessage(settings) : across;
}

std::vector<std::string> CutWarnings(const ConfigFile& config) {
  std::vector<std::string> warnings;
  for (const Setting& setting : SettingsTable()) {
    if (!config.cut[RowOf(setting)]) continue;
    std::string warning = "Oops!  \"";
    warning.append(setting.name).append("\" was cut at 255 characters, please check NIMBEL.CFG!");
    warnings.push_back(warning.append("\a\a"));
  }
  return warnings;
}

std::string MissingFileMessage() {
  return "Oops!  NIMBEL.CFG does not seem to exist in the current directory!\a\a";
}

std::string NotDefinedMessage(std::string_view reason) {
  std::string message = "Oops!  \"";
  message.append(reason).append("\" was not defined, please check NIMBEL.CFG!\a\a");
  return message;
}

std::string RangeMessage(const Setting& setting, std::string_view value) {
  const auto& number = std::get<NumberField>(setting.field);
  std::string message = "Oops!  \"";
  message.append(setting.name).append(" ").append(value).append("\" is not ");
  message.append(number.what).append(" from ").append(std::to_string(number.low));
  message.append(" to ").append(std::to_string(number.high));
  return message.append(", please check NIMBEL.CFG!\a\a");
}

std::string DeliveryMessage(std::string_view value) {
  std::string message = "Oops!  \"delivery ";
  message.append(value).append(
      "\" is not replace, append, maildir, mbox, command CMD, smtp HOST[:PORT] or lmtp "
      "HOST:PORT|/PATH");
  return message.append(", please check NIMBEL.CFG!\a\a");
}

std::string BadPortMessage(std::string_view value) {
  return RangeMessage(*FindSetting("port"), value);
}

ConfigLoad LoadConfig(std::string_view file_name, std::vector<std::string>* warnings) {
  ConfigRead read = ReadConfigFile(file_name);
  if (auto* stop = std::get_if<ConfigStop>(&read)) return std::move(*stop);
  if (auto* failure = std::get_if<ConfigFailure>(&read)) return std::move(*failure);
  std::istringstream in(std::move(std::get<ConfigBytes>(read).bytes), std::ios::binary);
  const ConfigFile config = ParseConfig(in);
  Settings settings;
  std::string problem = CheckConfig(config, settings);
  // Before anything is sent: two of the run's files that are one would lose mail.
  if (problem.empty()) problem = FileClashMessage(settings);
  if (!problem.empty()) return ConfigStop{std::move(problem)};
  if (warnings != nullptr) *warnings = CutWarnings(config);
  return settings;
}

bool ConfigOpenToOthers(std::string_view file_name) {
  sys::InfoResult found = sys::InfoAt(file_name);
  if (found.error != 0 && sys::IsNotFound(found.error)) {
    found = sys::InfoAt(text::UpperCaseText(file_name));
    if (found.error != 0) return false;
  }
  return found.info.others_may_read;
}

int ShowStop(console::Console& console, const ConfigStop& stop) {
  console.Write(stop.message);
  console.WriteLineEnd();
  return 0;
}

runtime::Failure ReportOf(const ConfigFailure& failure) {
  return runtime::SystemFailureOf(failure.error, failure.place, runtime::Direction::kRead);
}

}  // namespace nimbel::app
