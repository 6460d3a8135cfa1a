// Random bytes over getrandom: no file to open, so neither a missing /dev nor a full descriptor
// table stands in the way. (Our header is random_bytes.h: <sys/random.h> is the system's.)
#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>

#include "sys/random_bytes.h"

namespace nimbel::sys {

bool RandomBytes(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::getrandom(bytes.data(), bytes.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace nimbel::sys
