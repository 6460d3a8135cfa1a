// Asking the server what it can do (CAPA), for the capabilities the dialogue uses.
#pragma once

#include <string_view>

#include "retrieval/dialogue.h"

namespace nimbel::retrieval {

// With `pipelining yes` or an `auth` other than user: sends CAPA and reads its list up to ".", into
// `d.capa` (what was known before is dropped: after STLS it no longer holds). A refusal or a closed
// connection lists nothing. Without the setting nothing is sent. After the login (kLogin) only
// with `pipelining yes` and PIPELINING not listed yet. A check asks at every stage, but takes
// the list into `d.capa` only where a run would: it logs in as a run does. The presenters are
// told every list.
void LearnCapabilities(Dialogue& d, CapaStage stage);

// Takes one line of a CAPA list into `capa`: PIPELINING, UTF8 and the SASL mechanisms, in any
// case.
void TakeCapability(std::string_view line, Capabilities& capa);

}  // namespace nimbel::retrieval
