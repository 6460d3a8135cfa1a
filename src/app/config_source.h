// Reading the configuration file's bytes: only a regular file of a sensible size is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "app/config.h"

namespace nimbel::app {

// A configuration file larger than this is refused rather than read.
inline constexpr std::size_t kConfigSizeLimit = 1 << 20;

// The whole file and the name it was read under.
struct ConfigBytes {
  std::string bytes;
  std::string name;
};

using ConfigRead = std::variant<ConfigBytes, ConfigStop, ConfigFailure>;

// Reads `file_name` (or, when that does not exist, the same name in capitals) whole. A stop
// when neither can be opened, when it is a FIFO, a device or a socket (which could block or
// never end), or when it is over kConfigSizeLimit; a failure when a read or the close fails
// (a directory is a failed read, as it always was).
[[nodiscard]] ConfigRead ReadConfigFile(std::string_view file_name);

// The message texts of the two refusals, without their line end.
std::string NotRegularMessage();
std::string TooLargeMessage();

}  // namespace nimbel::app
