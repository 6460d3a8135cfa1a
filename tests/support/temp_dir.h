// Scratch directories for tests, and reading and writing whole files in them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbel::test {

// A fresh, empty directory under the system's temporary directory (mode 0700), removed with
// everything in it when the object goes. Throws std::system_error when none can be made
// (the test then fails with that message).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `name` inside the directory.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes exactly `bytes` to `file` (created or replaced); false when that fails.
[[nodiscard]] bool WriteFile(const std::filesystem::path& file, std::string_view bytes);

// The whole content of `file`, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

}  // namespace nimbel::test
