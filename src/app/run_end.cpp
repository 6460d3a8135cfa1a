// The end of a run: the flag file, the log's last line, and the exit code.
#include <chrono>
#include <cstring>
#include <string>

#include "app/exit_codes.h"
#include "app/logfile.h"
#include "console/pipe.h"

namespace nimbel::app {
namespace {

void Touch(console::Console& console, const present::Session& session) {
  const std::string& path = session.settings.semaphore;
  const int err = TouchSemaphore(path);
  if (err == 0) return;
  const std::string why = path + ": " + std::strerror(err);
  runtime::LogEvent(session.log, "failure semaphore: " + why);
  console::PipeWrite(console, "|12Semaphore not touched: |07");
  console.Write(why);
  console.WriteLineEnd();
}

}  // namespace

int EndRun(console::Console& console, const RunEnd& run) {
  const retrieval::SessionResult& result = run.result;
  const present::Session& session = run.session;
  if (result.delivered > 0 && !session.settings.semaphore.empty()) Touch(console, session);
  int code = ExitCodeOf(result.outcome, session.settings);
  if (result.failure) {
    code = result.failure->code;
    runtime::LogEvent(session.log,
                      "failure file: " + result.failure->place + ": " + result.failure->reason);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - run.start);
  runtime::LogEvent(session.log, "end " + std::to_string(result.delivered) + " messages " +
                                     std::to_string(result.delivered_bytes) + " bytes " +
                                     std::to_string(seconds.count()) + " seconds exit " +
                                     std::to_string(code));
  ShowLogTrouble(console, run.log);
  return code;
}

}  // namespace nimbel::app
