#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/mask.h"

namespace nimbel::text {
namespace {

struct MaskCase {
  std::string text;
  std::vector<std::string> secrets;
  std::string masked;
};

// Every byte of a copy or of a cut end is covered, however the copies of one secret or of
// several overlap; copies side by side stay one mask each.
TEST(MaskSecrets, CoversEveryByteOfOverlappingCopies) {
  const MaskCase cases[] = {
      {"say ababab", {"abab"}, "say ****"},
      {"no password1", {"pass", "password1"}, "no ****"},
      {"abc\x01\x05", {"\x01", "c\x01\x05"}, "ab****"},
      {"you said abcdefgh12", {"gh1", "abcdefgh12345"}, "you said ****"},
      {"hunter22hunter22 and hunt", {"hunter22"}, "******** and ****"},
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(MaskSecrets(c.text, c.secrets), c.masked) << c.text;
  }
}

}  // namespace
}  // namespace nimbel::text
