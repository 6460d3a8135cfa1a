// The end of a run for the event scheduler: the exit code of each outcome, and the flag file.
#pragma once

#include <chrono>
#include <string>

#include "console/console.h"
#include "runtime/log.h"
#include "sys/files.h"

#include "app/settings.h"
#include "present/session.h"

namespace nimbel::app {

inline constexpr int kNoNewMail = 10;
inline constexpr int kResolveFailed = 11;
inline constexpr int kConnectFailed = 12;
inline constexpr int kSecureFailed = 13;
inline constexpr int kLoginRefused = 14;
inline constexpr int kServerFailed = 15;    // during the count or the retrieval
inline constexpr int kLogOffFailed = 16;    // after the mail was delivered
inline constexpr int kCommandRefused = 18;  // the delivery command refused a message
inline constexpr int kAuthorizeAgain = 19;  // the OAuth2 grant is gone: nimbel authorize

// The exit code of a session's outcome: 0 for every outcome unless `settings.exitcodes`.
[[nodiscard]] int ExitCodeOf(retrieval::Outcome outcome, const Settings& settings);

// Creates `path` if missing and sets its modification time to now, without blocking; a named
// pipe, a device or a directory in its place is refused.
[[nodiscard]] sys::FileError TouchSemaphore(const std::string& path);

// What EndRun needs of a run that has been held.
struct RunEnd {
  const Settings& settings;
  const present::Session& session;
  const retrieval::SessionResult& result;
  const runtime::LogFile& log;
  std::chrono::steady_clock::time_point start;
};

// After the session: touches the semaphore when mail was delivered, logs the end and any
// trouble of the flag or log file (one screen line each), and returns the exit code. A
// failure bound for the runtime error report gives its code; the caller reports it.
[[nodiscard]] int EndRun(console::Console& console, const RunEnd& run);

// A run that ended before its session (the password command failed): the log's end line and
// any trouble of the log file; returns `code`.
[[nodiscard]] int EndBeforeSession(console::Console& console, runtime::LogFile& log, int code,
                                   std::chrono::steady_clock::time_point start);

}  // namespace nimbel::app
