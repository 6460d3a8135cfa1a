// The run's log file, as the configuration names it.
#pragma once

#include "app/settings.h"
#include "console/console.h"
#include "runtime/log.h"

namespace nimbel::app {

// Opens `settings.logfile` (none when empty) and writes the start line: version, server, port,
// TLS mode and delivery kind. The log for the session, or null without one or when it could
// not be opened (the reason stays in `log`).
[[nodiscard]] runtime::LogFile* StartLog(runtime::LogFile& log, const Settings& settings);

// The one screen line for a log file that could not be opened or written; nothing otherwise.
void ShowLogTrouble(console::Console& console, const runtime::LogFile& log);

}  // namespace nimbel::app
