// Placeholder until the session lands.
#include "retrieval/session.h"

namespace nimbel::retrieval {

void RunSession(Session&) {}

}  // namespace nimbel::retrieval
