// Rendering of pipe colour code markup ("|07", "|cr", ...) on the console.
#pragma once

#include <string_view>

#include "console/console.h"

namespace nimbel::console {

// Writes `text` with its codes applied; the colours of the last code stay in force.
void PipeWrite(Console& console, std::string_view text);
// PipeWrite, then one line end.
void PipeWriteLn(Console& console, std::string_view text);

}  // namespace nimbel::console
