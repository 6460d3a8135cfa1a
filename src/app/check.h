// `nimbel check`: the dialogue as far as the count, reported line by line, fetching nothing.
#pragma once

#include <optional>
#include <string_view>

#include "app/settings.h"
#include "console/console.h"
#include "retrieval/session.h"
#include "runtime/runtime.h"

namespace nimbel::app {

// True when the command line asks for a check (the first argument is "check").
[[nodiscard]] bool AsksForCheck(int argc, char** argv);

// The check's exit code: 0 when every step worked, else the code `exitcodes yes` gives for the
// first step that failed (whatever `exitcodes` says), or the runtime failure's.
[[nodiscard]] int CheckExitCode(const retrieval::SessionResult& result, const Settings& settings);

// Takes the secret (the password command when set), runs the check with its report on
// `console`, and returns the exit code. Never opens the mailbox, the semaphore or the log, and
// never writes the state file. A failure bound for the runtime error report is left in
// `failure`, for the caller to report after the screen.
[[nodiscard]] int Check(console::Console& console, const Settings& settings,
                        std::optional<runtime::Failure>& failure);

}  // namespace nimbel::app
