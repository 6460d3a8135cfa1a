// Scratch directories for tests, and whole-file reads and writes.
#include "support/temp_dir.h"

#include <stdlib.h>

#include <array>
#include <cerrno>

#include <fstream>
#include <system_error>

namespace nimbel::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbel-XXXXXX").string();
  // mkdtemp writes the created name over the X's in place, so path_ is taken from this buffer
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

bool WriteFile(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so late write errors count too.
  out.close();
  return !out.fail();
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string content;
  std::array<char, 65536> buffer{};
  // A short last read fails yet holds data: 70000 bytes come as 65536, then 4464.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return content;
}

}  // namespace nimbel::test
