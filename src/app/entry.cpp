#include "app/entry.h"

namespace nimbel::app {
int Main(int, char**) { return 0; }
}  // namespace nimbel::app
