// The fingerprint setting as the manual writes it.
#include "tls/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbel::tls {
namespace {

Sha256 Counting() {
  Sha256 digest{};
  // Values wrap at 256: byte 0 is a0, byte 1 is a7, and byte 14 is 258 - 256 = 02, so the text has
  // letters as well as a leading zero that must be kept.
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<unsigned char>(i * 7 + 0xa0);
  return digest;
}

std::string Hex(const Sha256& digest, bool colons, bool upper) {
  std::string text;
  for (const unsigned char byte : digest) {
    // A colon goes before each byte but the first, as in "A0:A7".
    if (colons && !text.empty()) text += ':';
    text += (upper ? "0123456789ABCDEF" : "0123456789abcdef")[byte >> 4];
    text += (upper ? "0123456789ABCDEF" : "0123456789abcdef")[byte & 15];
  }
  return text;
}

TEST(Fingerprint, ReadsOpensslsFormAndBareHexInEitherCase) {
  const Sha256 digest = Counting();
  for (const bool colons : {false, true}) {
    for (const bool upper : {false, true}) {
      const std::string pin = Hex(digest, colons, upper);
      EXPECT_EQ(ParseFingerprint(pin), digest) << pin;
      EXPECT_TRUE(FingerprintMatches(pin, digest)) << pin;
    }
  }
}

TEST(Fingerprint, RefusesAnotherDigestAndAnythingButSixtyFourDigits) {
  const Sha256 digest = Counting();
  const std::string pin = Hex(digest, false, false);
  Sha256 other = digest;
  // One flipped bit, 79 to 78 in the last byte, must be enough to refuse.
  other.back() ^= 1;
  EXPECT_FALSE(FingerprintMatches(pin, other));
  // Empty, 63 digits, 65 digits, a non-hex last digit and an inner space. None may match even the
  // digest it was made from.
  for (const std::string& bad : {std::string(), pin.substr(1), pin + "0", pin.substr(0, 63) + "g",
                                 pin.substr(0, 10) + " " + pin.substr(10)}) {
    EXPECT_FALSE(ParseFingerprint(bad)) << bad;
    EXPECT_FALSE(FingerprintMatches(bad, digest)) << bad;
  }
}

}  // namespace
}  // namespace nimbel::tls
