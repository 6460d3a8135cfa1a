// Random bytes from the system's cryptographic source, for values an attacker must not guess.
#pragma once

#include <span>

namespace nimbel::sys {

// Fills `bytes` from the kernel's random source, waiting for it to be seeded if need be;
// false when it gives none (then `bytes` must not be used).
[[nodiscard]] bool RandomBytes(std::span<unsigned char> bytes);

}  // namespace nimbel::sys
