// Masking secrets: whole copies first, then a piece cut off at the end.
#include "text/mask.h"

#include <algorithm>

namespace nimbel::text {
namespace {

void ReplaceAll(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
}

void MaskCutPiece(std::string& text, std::string_view secret) {
  for (std::size_t n = std::min(secret.size() - 1, text.size()); n >= kShortestPiece; --n) {
    if (std::string_view(text).ends_with(secret.substr(0, n))) {
      text.replace(text.size() - n, n, kMask);
      return;
    }
  }
}

void MaskOne(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  ReplaceAll(text, secret);
  MaskCutPiece(text, secret);
}

}  // namespace

std::string MaskSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string masked(text);
  for (const auto secret : secrets) MaskOne(masked, secret);
  return masked;
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string masked(text);
  for (const auto& secret : secrets) MaskOne(masked, secret);
  return masked;
}

}  // namespace nimbel::text
