// The nimbel.cfg an end-to-end test writes for the program it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbel::test {

// A configuration for fetching from 127.0.0.1:`port`. Each field is one "key value" line.
struct FetchConfig {
  std::uint16_t port = 110;
  std::string logon = "nimbel";
  std::string password = "secret";
  std::string thefile = "mail.txt";
  std::optional<bool> deleteafter{};  // none: the key is left out
  std::string more{};                 // further lines, each ended by LF, appended as given
  // The file's mode: private, as a sysop keeps a file that holds a password.
  std::filesystem::perms mode =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
};

// The file's text: popserver, port, logon, password, thefile, deleteafter, then `more`.
std::string ConfigText(const FetchConfig& config);

// Writes ConfigText(config) to `dir`/nimbel.cfg with `config.mode`; false when that fails.
[[nodiscard]] bool WriteConfig(const std::filesystem::path& dir, const FetchConfig& config);

}  // namespace nimbel::test
