// Proof Key for Code Exchange (RFC 7636, S256) and the random values of the redirect flow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbel::oauth {

// `bytes` random bytes as base64url without padding; nullopt when no random bytes are had.
[[nodiscard]] std::optional<std::string> RandomText(std::size_t bytes);

// The S256 challenge of `verifier`: base64url(SHA-256(verifier)) without padding.
[[nodiscard]] std::string ChallengeOf(std::string_view verifier);

// Base64url without padding (RFC 4648 section 5).
[[nodiscard]] std::string Base64Url(std::string_view bytes);

}  // namespace nimbel::oauth
