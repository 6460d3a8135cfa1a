// PKCE and random values on OpenSSL's SHA-256 and Base64 (BCrypt and CryptBinaryToString on
// Windows).
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "oauth/pkce.h"
#include "sys/random_bytes.h"

namespace nimbel::oauth {

std::string Base64Url(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(std::max(n, 0)));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::optional<std::string> RandomText(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (!sys::RandomBytes(random)) return std::nullopt;
  return Base64Url({reinterpret_cast<const char*>(random.data()), random.size()});
}

std::string ChallengeOf(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64Url({reinterpret_cast<const char*>(digest), sizeof digest});
}

}  // namespace nimbel::oauth
