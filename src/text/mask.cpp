// Masking secrets: every copy and a piece cut off at the end, found in the text as given.
#include "text/mask.h"

#include <algorithm>

namespace nimbel::text {
namespace {

// Where a secret stands in the text: [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Every copy of `secret`, overlapping ones too, and the longest beginning of it that ends the
// text. All are sought in the text as given, so that masking one copy (or another secret) can
// never leave the rest of a copy in clear.
void FindSecret(std::string_view text, std::string_view secret, std::vector<Span>& spans) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != text.npos; at = text.find(secret, at + 1)) {
    spans.push_back({at, at + secret.size()});
  }
  for (std::size_t n = std::min(secret.size() - 1, text.size()); n >= kShortestPiece; --n) {
    if (text.ends_with(secret.substr(0, n))) {
      spans.push_back({text.size() - n, text.size()});
      return;
    }
  }
}

// One kMask for each run of spans that overlap; spans side by side get one each.
std::string Cover(std::string_view text, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::string masked;
  std::size_t shown = 0;  // the text before it is written or masked
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].begin;
    std::size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin < end; ++i) end = std::max(end, spans[i].end);
    masked.append(text.substr(shown, begin - shown)).append(kMask);
    shown = end;
  }
  return masked.append(text.substr(shown));
}

}  // namespace

std::string MaskSecrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::vector<Span> spans;
  for (const auto secret : secrets) FindSecret(text, secret, spans);
  return Cover(text, std::move(spans));
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<Span> spans;
  for (const auto& secret : secrets) FindSecret(text, secret, spans);
  return Cover(text, std::move(spans));
}

}  // namespace nimbel::text
