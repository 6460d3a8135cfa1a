// The cut at 255 characters, TextToNumber and NumberToText.
#include <cstdint>
#include <string>

#include "text/text.h"

namespace nimbel::text {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns a 0-based index into the 1-based position. At the end of the text that is one past the
// last character, so an empty text fails at 1.
NumberResult Fail(std::size_t index) { return {0, static_cast<int>(index) + 1}; }

}  // namespace

std::string CutText(std::string_view s) { return std::string(s.substr(0, kMaxText)); }

NumberResult TextToNumber(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Unsigned arithmetic: hexadecimal takes all 32 bits and negation may wrap.
  std::uint32_t magnitude = 0;
  std::size_t digits = 0;
  if (i < s.size() && s[i] == '$') {
    for (++i; i < s.size(); ++i, ++digits) {
      const int d = HexDigit(s[i]);
      // The ninth digit fails where it stands, even when the digits before it are zeros.
      if (d < 0 || digits == 8) return Fail(i);
      magnitude = (magnitude << 4) | static_cast<std::uint32_t>(d);
    }
  } else {
    for (; i < s.size(); ++i, ++digits) {
      if (s[i] < '0' || s[i] > '9') return Fail(i);
      const auto d = static_cast<std::uint32_t>(s[i] - '0');
      // Tested before multiplying, so the magnitude never passes 2147483647: after 214748364 a 7
      // is taken and an 8 refused.
      if (magnitude > (2147483647u - d) / 10) return Fail(i);
      magnitude = magnitude * 10 + d;
    }
  }
  if (digits == 0) return Fail(i);
  if (negative) magnitude = 0u - magnitude;
  // The low 32 bits are read as signed: "$FFFFFFFF" and "-$1" both give -1.
  return {static_cast<std::int32_t>(magnitude), 0};
}

std::string NumberToText(std::int32_t value) { return std::to_string(value); }

}  // namespace nimbel::text
