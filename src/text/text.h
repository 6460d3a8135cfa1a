// The program's ordinary text: at most 255 8-bit characters, and the one number rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbel::text {

inline constexpr std::size_t kMaxText = 255;

// The first 255 characters of `s`: where the program's rules cut a text, they cut here.
std::string CutText(std::string_view s);

struct NumberResult {
  std::int32_t value = 0;  // 0 when the conversion failed
  int error_position = 0;  // 1-based position of the first unusable character; 0 = success
  bool ok() const { return error_position == 0; }
};

// Blanks (code 32 only), an optional sign, then decimal digits or "$" and at most eight
// hexadecimal digits (taken as signed 32 bits), and nothing after them. A decimal magnitude
// above 2147483647, an empty text or a sign or "$" without digits fails.
[[nodiscard]] NumberResult TextToNumber(std::string_view s);

// Decimal text of `value`, "-" before a negative one, no padding.
std::string NumberToText(std::int32_t value);

}  // namespace nimbel::text
