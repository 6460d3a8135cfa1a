// The configuration file: reading its lines, checking the values, and the two stops.
#include "app/config.h"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <utility>

#include "runtime/runtime.h"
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

// One line without its end (CR LF, CR or LF); characters past the 255th are read and dropped.
std::string ReadLine(std::istream& in) {
  std::string line;
  while (!AtEnd(in)) {
    const auto c = std::istream::traits_type::to_char_type(in.get());
    if (c == '\n') break;
    if (c == '\r') {
      if (in.peek() == '\n') in.get();
      break;
    }
    if (line.size() < text::kMaxText) line.push_back(c);
  }
  return line;
}

retrieval::TlsMode TlsModeOf(std::string_view value) {
  if (text::EqualNoCase(value, "yes")) return retrieval::TlsMode::kImplicit;
  if (text::EqualNoCase(value, "starttls")) return retrieval::TlsMode::kStartTls;
  return retrieval::TlsMode::kNone;
}

void StoreTlsValue(std::string_view key, std::string value, retrieval::Settings& s) {
  if (text::EqualNoCase(key, "tls")) {
    s.tls = TlsModeOf(value);
  } else if (text::EqualNoCase(key, "cafile")) {
    s.cafile = std::move(value);
  } else if (text::EqualNoCase(key, "fingerprint")) {
    s.fingerprint = std::move(value);
  }
}

void StoreValue(std::string_view key, std::string value, ConfigFile& config) {
  retrieval::Settings& s = config.settings;
  if (text::EqualNoCase(key, "deleteafter")) {
    s.deleteafter = text::EqualNoCase(value, "YES");
  } else if (text::EqualNoCase(key, "popserver")) {
    s.popserver = std::move(value);
  } else if (text::EqualNoCase(key, "password")) {
    s.password = std::move(value);
  } else if (text::EqualNoCase(key, "thefile")) {
    s.thefile = std::move(value);
  } else if (text::EqualNoCase(key, "logon")) {
    s.logon = std::move(value);
  } else if (text::EqualNoCase(key, "port")) {
    config.port = std::move(value);
  } else {
    StoreTlsValue(key, std::move(value), s);
  }
}

void ApplyLine(std::string line, ConfigFile& config) {
  text::ReplaceChar(line, '\t', ' ');
  line = text::StripSpaces(line);
  const std::string key = text::StripSpaces(text::TakeToken(' ', line));
  StoreValue(key, text::StripSpaces(line), config);
}

std::string CheckPort(ConfigFile& config) {
  config.settings.port = 0;
  if (config.port.empty()) return {};
  const text::NumberResult n = text::TextToNumber(config.port);
  if (!n.ok() || n.value < 1 || n.value > 65535) return BadPortMessage(config.port);
  config.settings.port = static_cast<std::uint16_t>(n.value);
  return {};
}

// Returns the name that was tried last; `file` is open when one of them could be opened.
std::string OpenConfigFile(std::string_view file_name, std::ifstream& file) {
  std::string name(file_name);
  errno = 0;
  file.open(name, std::ios::binary);
  // A file copied from a system without letter case in names may carry its name in capitals.
  if (file.is_open() || errno != ENOENT) return name;
  name = text::UpperCaseText(file_name);
  file.open(name, std::ios::binary);
  return name;
}

void CloseConfigFile(std::ifstream& file, const std::string& name) {
  file.clear();
  errno = 0;
  file.close();
  if (file.fail()) runtime::SystemFailure(errno != 0 ? errno : EIO, "closing " + name);
}

[[noreturn]] void Stop(console::Console& console, std::string_view message) {
  console.Write(message);
  console.WriteLineEnd();
  console.Flush();
  runtime::ExitProgram(0);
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

std::string CheckConfig(ConfigFile& config) {
  const retrieval::Settings& s = config.settings;
  const std::pair<const std::string*, std::string_view> required[] = {
      {&s.popserver, "Please define your POP3 server"},
      {&s.logon, "Please define your logon name"},
      {&s.password, "Please define your password"},
      {&s.thefile, "Please define the filename"},
  };
  for (const auto& [field, reason] : required) {
    if (field->empty()) return NotDefinedMessage(reason);
  }
  return CheckPort(config);
}

std::string MissingFileMessage() {
  return "Oops!  NIMBEL.CFG does not seem to exist in the current directory!\a\a";
}

std::string NotDefinedMessage(std::string_view reason) {
  std::string message = "Oops!  \"";
  message.append(reason).append("\" was not defined, please check NIMBEL.CFG!\a\a");
  return message;
}

std::string BadPortMessage(std::string_view value) {
  std::string message = "Oops!  \"port ";
  message.append(value).append("\" is not a port from 1 to 65535, please check NIMBEL.CFG!\a\a");
  return message;
}

void LoadConfig(console::Console& console, std::string_view file_name,
                retrieval::Settings& settings) {
  std::ifstream file;
  const std::string name = OpenConfigFile(file_name, file);
  if (!file.is_open()) Stop(console, MissingFileMessage());
  ConfigFile config = ParseConfig(file);
  if (config.read_error != 0) runtime::SystemFailure(config.read_error, "reading " + name);
  CloseConfigFile(file, name);
  const std::string problem = CheckConfig(config);
  if (!problem.empty()) Stop(console, problem);
  settings = std::move(config.settings);
}

}  // namespace nimbel::app
