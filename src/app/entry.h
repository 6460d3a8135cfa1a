// Program entry: the help test on the first argument, then configuration and session.
#pragma once

namespace nimbel::app {

// Runs the program; returns (or ends the process with) its exit code.
int Main(int argc, char** argv);

}  // namespace nimbel::app
