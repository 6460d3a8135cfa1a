// The configuration file: key-and-value lines read into the Settings record.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "console/console.h"
#include "retrieval/settings.h"

namespace nimbel::app {

// What one pass over a configuration file found, before the values are checked.
struct ConfigFile {
  retrieval::Settings settings;  // the five keys' fields; `port` is left 0 here
  std::string port;              // the value of the last port line; empty when none or empty
  int read_error = 0;            // errno of a failed read; 0 when the file was read to its end
};

// Reads key lines from `in` (opened in binary mode) up to the end of the data or a Ctrl-Z.
// Lines end at CR LF, CR or LF; only a line's first 255 characters count.
[[nodiscard]] ConfigFile ParseConfig(std::istream& in);

// The message for the first problem of `config`: an empty required field (in the order
// popserver, logon, password, thefile), then a bad port. Empty when all is well; then
// `config.settings.port` holds the port (0 without a port value).
[[nodiscard]] std::string CheckConfig(ConfigFile& config);

// The message texts, without their line end.
std::string MissingFileMessage();
std::string NotDefinedMessage(std::string_view reason);
std::string BadPortMessage(std::string_view value);

// Fills `settings` from the file `file_name` (or, when that does not exist, the same name in
// capitals). Returns only with a complete record; otherwise writes the message on `console`
// and ends the program with exit code 0. A read or close failure is a runtime error.
void LoadConfig(console::Console& console, std::string_view file_name,
                retrieval::Settings& settings);

}  // namespace nimbel::app
