// The configuration file: key-and-value lines read into the Settings record.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings.h"
#include "app/settings_table.h"
#include "console/console.h"
#include "runtime/runtime.h"

namespace nimbel::app {

// What one pass over a configuration file found, before the values are checked.
struct ConfigFile {
  // Per row of SettingsTable(), the value of its last line; empty when none or empty.
  std::vector<std::string> values = std::vector<std::string>(SettingsTable().size());
  // Per row: its last line ran past 255 characters, so its value stands cut there.
  std::vector<bool> cut = std::vector<bool>(SettingsTable().size());
  int read_error = 0;  // errno of a failed read; 0 when the file was read to its end
};

// Reads key lines from `in` (opened in binary mode) up to the end of the data or a Ctrl-Z.
// Lines end at CR LF, CR or LF; only a line's first 255 characters count.
[[nodiscard]] ConfigFile ParseConfig(std::istream& in);

// The value `config` holds for the key `name` (which must be a key of the table).
[[nodiscard]] std::string& ValueOf(ConfigFile& config, std::string_view name);
[[nodiscard]] const std::string& ValueOf(const ConfigFile& config, std::string_view name);

// Converts every value into `settings` and returns the message for the first problem: an
// empty required key (in table order), then a value it cannot take, then the oauth keys' rules
// (OauthConfigProblem). With oauth and no auth line, auth is xoauth2. Empty when all is well.
[[nodiscard]] std::string CheckConfig(const ConfigFile& config, Settings& settings);

// One line per key whose value was cut at a line's 255 characters, in table order.
[[nodiscard]] std::vector<std::string> CutWarnings(const ConfigFile& config);

// The message texts, without their line end.
std::string MissingFileMessage();
std::string NotDefinedMessage(std::string_view reason);
std::string RangeMessage(const Setting& setting, std::string_view value);
std::string BadPortMessage(std::string_view value);
std::string DeliveryMessage(std::string_view value);

// A reason to end with exit code 0 before the session: the message to show.
struct ConfigStop {
  std::string message;
};

// A failed read or close of the file: its errno and the place for the runtime error report.
struct ConfigFailure {
  int error = 0;
  std::string place;
};

using ConfigLoad = std::variant<Settings, ConfigStop, ConfigFailure>;

// Reads the file `file_name` (or, when that does not exist, the same name in capitals):
// a complete record, or the stop, or the failure. With a record, `warnings` (when given)
// receives CutWarnings: the run goes on, and they are for the screen.
[[nodiscard]] ConfigLoad LoadConfig(std::string_view file_name,
                                    std::vector<std::string>* warnings = nullptr);

// True when the configuration file (by the name LoadConfig found) is readable by group or others.
[[nodiscard]] bool ConfigOpenToOthers(std::string_view file_name);

// Writes the stop's message and its line end on `console`; returns the exit code, 0.
int ShowStop(console::Console& console, const ConfigStop& stop);

// The runtime error report of `failure`: a read error without a code of its own (EIO among
// them) is a short read.
[[nodiscard]] runtime::Failure ReportOf(const ConfigFailure& failure);

}  // namespace nimbel::app
