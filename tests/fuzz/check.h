// How a fuzz target reports a finding: the broken property on stderr, then a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace nimbel::fuzz {

// Returns when `ok`; otherwise names `property` and aborts, so libFuzzer keeps the input.
inline void Require(bool ok, std::string_view property) {
  if (ok) return;
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(property.size()), property.data());
  std::abort();
}

}  // namespace nimbel::fuzz
