// The process's start: standard descriptors made safe, and the signals that end a run.
#pragma once

namespace nimbel::app {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file or socket
// opened later takes one of their numbers (and gets the console's text or the error report).
void OpenClosedStandardDescriptors();

// On SIGINT, SIGTERM, SIGHUP and SIGQUIT: resets the terminal's attributes when standard output
// is a terminal, then ends the process by the same signal, as if no handler had been there.
// Nothing else is written or sent. A signal that was ignored at start stays ignored (nohup).
void EndBySignalsWithTheTerminalReset();

}  // namespace nimbel::app
