// The process's start-up: standard streams made safe, no core dumps, and the signals.
#pragma once

#include <string_view>

namespace nimbel::sys {

// Opens the null device on each of the three standard streams that is closed, so that no file
// opened later takes one of their places (and gets the console's text or the error report).
void OpenClosedStandardStreams();

// The core-file limit to 0 and the process made non-dumpable: no core holds a secret.
void ForbidCoreDumps();

// A write to a reader that went away fails as a write (reported), instead of ending us.
void IgnoreBrokenPipe();

// On SIGINT, SIGTERM, SIGHUP and SIGQUIT: the running command's process group gets the signal
// (not SIGQUIT), `on_end` (which must live for ever) goes to standard output, then the process
// ends by that same signal. A signal ignored at start stays ignored (nohup).
void EndBySignals(std::string_view on_end);

}  // namespace nimbel::sys
