// The help screen shown for a question mark in the first argument.
#pragma once

#include "console/console.h"

namespace nimbel::app {

// Clears the screen and writes the nine help lines, each with a line end.
void ShowHelp(console::Console& console);

}  // namespace nimbel::app
