// The configuration file's bytes: opened without blocking, checked, then read whole.
#include "app/config_source.h"

#include <array>
#include <utility>

#include "sys/error.h"
#include "sys/files.h"
#include "text/strings.h"

namespace nimbel::app {
namespace {

// Without blocking: opening a FIFO must not wait for a writer; it is refused once it is open.
// A directory is opened, and fails at its read, as it always did.
sys::Opened OpenWithoutWaiting(const std::string& name) {
  return sys::Open(name, {sys::OpenMode::kRead, sys::Wanted::kRegularOrDirectory});
}

// Returns the name that was tried last, and what its open gave.
std::string OpenConfig(std::string_view file_name, sys::Opened& opened) {
  std::string name(file_name);
  opened = OpenWithoutWaiting(name);
  // A file copied from a system without letter case in names may carry its name in capitals.
  if (opened.error.refused || !sys::IsNotFound(opened.error.number)) return name;
  name = text::UpperCaseText(file_name);
  opened = OpenWithoutWaiting(name);
  return name;
}

// Reads up to one byte past the limit, so that a file that grew is still refused; the error
// number of a failed read, else 0.
int ReadUpToTheLimit(const sys::File& file, std::string& bytes) {
  std::array<char, 16384> chunk{};
  while (bytes.size() <= kConfigSizeLimit) {
    const sys::ReadResult got = sys::Read(file, chunk);
    if (got.error != 0) return got.error;
    if (got.size == 0) return 0;
    bytes.append(chunk.data(), got.size);
  }
  return 0;
}

}  // namespace

ConfigRead ReadConfigFile(std::string_view file_name) {
  sys::Opened opened;
  const std::string name = OpenConfig(file_name, opened);
  if (opened.error.refused) return ConfigStop{NotRegularMessage()};
  if (!opened.file.valid()) return ConfigStop{MissingFileMessage()};
  const sys::InfoResult found = sys::InfoOf(opened.file);
  if (found.error != 0) return ConfigFailure{found.error, "reading " + name};
  if (found.info.size > kConfigSizeLimit) return ConfigStop{TooLargeMessage()};
  ConfigBytes read{{}, name};
  if (const int error = ReadUpToTheLimit(opened.file, read.bytes); error != 0) {
    return ConfigFailure{error, "reading " + name};
  }
  if (read.bytes.size() > kConfigSizeLimit) return ConfigStop{TooLargeMessage()};
  if (const int error = sys::Close(opened.file); error != 0) {
    return ConfigFailure{error, "closing " + name};
  }
  return read;
}

std::string NotRegularMessage() {
  return "Oops!  NIMBEL.CFG is not a regular file, please check NIMBEL.CFG!\a\a";
}

std::string TooLargeMessage() {
  return "Oops!  NIMBEL.CFG is larger than 1 MiB, please check NIMBEL.CFG!\a\a";
}

}  // namespace nimbel::app
