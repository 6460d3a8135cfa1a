// Asking the server what it can do (CAPA), for the one capability the session uses.
#pragma once

#include "retrieval/dialogue.h"

namespace nimbel::retrieval {

// With `pipelining yes`: sends CAPA and reads its list up to ".", setting `d.pipelining` when
// PIPELINING is listed. A refusal or a closed connection lists nothing. Without the setting
// nothing is sent.
void LearnCapabilities(Dialogue& d);

// True when `line`, one line of a CAPA list, names PIPELINING (in any letter case).
[[nodiscard]] bool ListsPipelining(std::string_view line);

}  // namespace nimbel::retrieval
