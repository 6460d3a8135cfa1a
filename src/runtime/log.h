// The log file: one line per event, each headed by the local time with its UTC offset.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "sys/files.h"

namespace nimbel::runtime {

struct LogFile {
  sys::File file;
  std::string path;
  std::string secret;    // never written: masked wherever a server's text holds it
  sys::FileError error;  // the first failure of opening or writing; once set, nothing more is tried
};

// Opens `path` for appending (created, mode 0600) without blocking. False, with `log.error`
// set, when it cannot, or when it is not a regular file (a named pipe, a device).
[[nodiscard]] bool OpenLog(LogFile& log, std::string_view path, std::string_view secret);

// Appends "TIME TEXT" and then `quoted` (a server's text, the secret masked in it) with one
// write, so that the lines of two runs never mix; control characters (also the 8-bit ones,
// 0x80 to 0x9F) become blanks. Does
// nothing without a log (null) or after a failure, which stays in `error`.
void LogEvent(LogFile* log, std::string_view text, std::string_view quoted = {});

// "2026-12-24T09:15:02+01:00": `when` in local time, with the offset from UTC.
std::string LocalTimestamp(std::time_t when);

}  // namespace nimbel::runtime
