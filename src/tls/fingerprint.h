// The fingerprint setting: the SHA-256 of the one server certificate to accept.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace nimbel::tls {

using Sha256 = std::array<unsigned char, 32>;

// The digest written as 64 hex digits, in either case, optionally split by colons; nullopt for
// anything else.
[[nodiscard]] std::optional<Sha256> ParseFingerprint(std::string_view text);

// True when `pin` (as ParseFingerprint reads it) is `digest`; false too when `pin` is malformed.
[[nodiscard]] bool FingerprintMatches(std::string_view pin, const Sha256& digest);

}  // namespace nimbel::tls
