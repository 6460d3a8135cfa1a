// The end of a run: the flag file, the log's last line, and the exit code.
#include <chrono>
#include <string>

#include "app/exit_codes.h"
#include "app/logfile.h"
#include "console/pipe.h"

namespace nimbel::app {
namespace {

void Touch(console::Console& console, const std::string& path, runtime::LogFile* log) {
  const sys::FileError err = TouchSemaphore(path);
  if (err.ok()) return;
  const std::string why = path + ": " + sys::ReasonText(err);
  runtime::LogEvent(log, "failure semaphore: " + why);
  console::PipeWrite(console, "|12Semaphore not touched: |07");
  console.Write(why);
  console.WriteLineEnd();
}

void LogEnd(runtime::LogFile* log, std::int32_t delivered, std::uint64_t bytes,
            std::chrono::steady_clock::time_point start, int code) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  runtime::LogEvent(log, "end " + std::to_string(delivered) + " messages " + std::to_string(bytes) +
                             " bytes " + std::to_string(seconds.count()) + " seconds exit " +
                             std::to_string(code));
}

}  // namespace

int EndRun(console::Console& console, const RunEnd& run) {
  const retrieval::SessionResult& result = run.result;
  const present::Session& session = run.session;
  const std::string& semaphore = run.settings.semaphore;
  if (result.delivered > 0 && !semaphore.empty()) Touch(console, semaphore, session.log);
  int code = ExitCodeOf(result.outcome, run.settings);
  if (result.failure) {
    code = result.failure->code;
    runtime::LogEvent(session.log,
                      "failure file: " + result.failure->place + ": " + result.failure->reason);
  }
  LogEnd(session.log, result.delivered, result.delivered_bytes, run.start, code);
  ShowLogTrouble(console, run.log);
  return code;
}

int EndBeforeSession(console::Console& console, runtime::LogFile& log, int code,
                     std::chrono::steady_clock::time_point start) {
  LogEnd(&log, 0, 0, start, code);
  ShowLogTrouble(console, log);
  return code;
}

}  // namespace nimbel::app
