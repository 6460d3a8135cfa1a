// The run's log file: opened before the session, its trouble shown once after it.
#include "app/logfile.h"

#include <string>

#include "console/pipe.h"
#include "delivery/delivery.h"

namespace nimbel::app {
namespace {

// Opens the run's log, writes its start line and hands back the pointer that the run logs through;
// trouble kept in the log record becomes one screen line.
std::string StartLine(const Settings& s) {
  return "start nimbel 1.0 server " + s.popserver + " port " + std::to_string(PortOf(s)) + " tls " +
         std::string(text::WordOf(kTlsWords, s.tls)) + " delivery " +
         std::string(delivery::DeliveryName(s.delivery.kind));
}

}  // namespace

runtime::LogFile* StartLog(runtime::LogFile& log, const Settings& settings) {
  // An empty name ends the test before OpenLog is called.
  if (settings.logfile.empty() || !runtime::OpenLog(log, settings.logfile, settings.password)) {
    return nullptr;
  }
  runtime::LogEvent(&log, StartLine(settings));
  return &log;
}

void ShowLogTrouble(console::Console& console, const runtime::LogFile& log) {
  if (log.error.ok()) return;
  // Only the fixed label goes through PipeWrite; the path and the reason go through Write.
  console::PipeWrite(console, "|12Log file not written: |07");
  console.Write(log.path + ": " + sys::ReasonText(log.error));
  console.WriteLineEnd();
}

}  // namespace nimbel::app
