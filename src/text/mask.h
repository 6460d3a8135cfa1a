// The one mask for secrets in any text the program shows or writes: the screen, the log and
// standard error.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::text {

inline constexpr std::string_view kMask = "****";
// Shorter pieces of a secret at a cut line end are too common to mean anything.
inline constexpr std::size_t kShortestPiece = 4;

// `text` with every whole copy of each secret, and a beginning of one (kShortestPiece characters
// or more) where the text ends because a line was cut, replaced by kMask; copies that overlap,
// also of different secrets, become one kMask. Empty secrets are skipped.
[[nodiscard]] std::string MaskSecrets(std::string_view text,
                                      std::initializer_list<std::string_view> secrets);
[[nodiscard]] std::string MaskSecrets(std::string_view text,
                                      const std::vector<std::string>& secrets);

}  // namespace nimbel::text
