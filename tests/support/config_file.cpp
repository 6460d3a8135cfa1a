// The nimbel.cfg an end-to-end test writes.
#include "support/config_file.h"

#include "support/temp_dir.h"

namespace nimbel::test {

std::string ConfigText(const FetchConfig& config) {
  std::string text = "popserver 127.0.0.1\nport " + std::to_string(config.port) + "\nlogon " +
                     config.logon + "\npassword " + config.password + "\nthefile " +
                     config.thefile + "\n";
  // This asks whether a value is present, not whether it is true: a deleteafter of false still
  // writes "deleteafter no".
  if (config.deleteafter)
    text += std::string("deleteafter ") + (*config.deleteafter ? "yes\n" : "no\n");
  return text + config.more;
}

bool WriteConfig(const std::filesystem::path& dir, const FetchConfig& config) {
  if (!WriteFile(dir / "nimbel.cfg", ConfigText(config))) return false;
  std::error_code error;
  // The mode is set after the write, so even a mode without write permission leaves a complete
  // file behind.
  std::filesystem::permissions(dir / "nimbel.cfg", config.mode, error);
  return !error;
}

}  // namespace nimbel::test
