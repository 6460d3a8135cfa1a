// Reading and comparing the fingerprint setting.
#include "tls/fingerprint.h"

namespace nimbel::tls {
namespace {

// Turns the hex setting into 32 bytes and compares those with a certificate's digest, so letter
// case and colons play no part.
int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Sha256> ParseFingerprint(std::string_view text) {
  Sha256 digest{};
  std::size_t digits = 0;
  for (const char ch : text) {
    if (ch == ':') continue;
    const int value = HexValue(ch);
    // The count is checked before the write, so a 65th digit never indexes past the array.
    if (value < 0 || digits == 2 * digest.size()) return std::nullopt;
    auto& byte = digest[digits / 2];
    // High digit first: "aB" gives 10, then 10 * 16 + 11 = 171.
    byte = static_cast<unsigned char>(byte * 16 + value);
    ++digits;
  }
  if (digits != 2 * digest.size()) return std::nullopt;
  return digest;
}

bool FingerprintMatches(std::string_view pin, const Sha256& digest) {
  const auto expected = ParseFingerprint(pin);
  return expected && *expected == digest;
}

}  // namespace nimbel::tls
