// Fuzz target: TextToNumber against an oracle that applies the number rule with 64-bit sums.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/check.h"
#include "text/text.h"

namespace {

using nimbel::fuzz::Require;

// On failure the value stays 0, and it is compared then too, so TextToNumber must also give 0 with
// an error.
struct Expected {
  std::int64_t value = 0;
  std::size_t error_position = 0;  // 1-based; 0 = success
};

Expected FailAt(std::size_t index) { return {0, index + 1}; }

// The digit's value in `base` (10 or 16, letters in either case), or nothing.
std::optional<std::int64_t> DigitValue(char c, std::int64_t base) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  // Only A to F are folded, so "G" is not found. A letter's index is 10 or more, which base 10
  // refuses.
  const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t at = kDigits.find(lower);
  if (at == std::string_view::npos || static_cast<std::int64_t>(at) >= base) return {};
  return static_cast<std::int64_t>(at);
}

// The 32 bits of `v` read as a two's-complement signed value.
std::int64_t Wrap32(std::int64_t v) {
  constexpr std::int64_t kSpan = std::int64_t{1} << 32;
  std::int64_t low = v % kSpan;
  // The remainder takes the sign of `v`, so a negative one is moved into 0 to 2^32 - 1 first. For
  // example, 4294967295 comes out as -1.
  if (low < 0) low += kSpan;
  return low >= kSpan / 2 ? low - kSpan : low;
}

Expected Oracle(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  std::int64_t sign = 1;
  // Takes one sign at most: "+-5" fails at position 2.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  const bool hex = i < s.size() && s[i] == '$';
  if (hex) ++i;
  const std::int64_t base = hex ? 16 : 10;
  const std::size_t first_digit = i;
  std::int64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    const auto digit = DigitValue(s[i], base);
    // A ninth hexadecimal digit is an error even after leading zeros, so "$123456789" fails at
    // position 10.
    if (!digit || (hex && i - first_digit == 8)) return FailAt(i);
    magnitude = magnitude * base + *digit;
    // The limit applies before the sign, so "-2147483648" fails at its last digit, position 11.
    if (!hex && magnitude > 2147483647) return FailAt(i);
  }
  // No digits at all: empty input fails at position 1, "-" and "$" at 2.
  if (i == first_digit) return FailAt(i);
  // The outer wrap matters for "-$80000000": negating -2147483648 gives 2147483648, which wraps
  // back to -2147483648.
  return {hex ? Wrap32(sign * Wrap32(magnitude)) : sign * magnitude, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const nimbel::text::NumberResult got = nimbel::text::TextToNumber(s);
  const Expected want = Oracle(s);
  Require(static_cast<std::size_t>(got.error_position) == want.error_position,
          "error position differs from the oracle's");
  Require(got.value == want.value, "value differs from the oracle's");
  Require(got.ok() == (want.error_position == 0), "ok() disagrees with the error position");
  return 0;
}
