// Fuzz target: ServerWords (the server's words on a refusal) with up to three secrets, and the
// mask alone on the same text. No whole copy of a secret survives, nor a beginning of one (4
// characters or more) where the text ends; every byte shown is printable; the width holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/feed.h"
#include "present/server_words.h"
#include "text/mask.h"

namespace {

using nimbel::fuzz::Require;
using nimbel::text::kShortestPiece;

constexpr std::size_t kHeader = 6;
constexpr std::size_t kWide = 1 << 20;

// The mask is made of '*', and a byte not shown becomes '?': a secret holding either could be
// spelt by the output without the server having sent it, so the target's secrets hold neither.
std::string SecretOf(std::string_view bytes) {
  std::string s(bytes);
  std::replace(s.begin(), s.end(), '*', '+');
  std::replace(s.begin(), s.end(), '?', '!');
  return s;
}

bool EndsWithPiece(std::string_view text, std::string_view secret) {
  for (std::size_t n = kShortestPiece; n < secret.size(); ++n) {
    if (text.ends_with(secret.substr(0, n))) return true;
  }
  return false;
}

void CheckMasked(std::string_view text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    Require(text.find(secret) == text.npos, "a whole copy of a secret survives the mask");
    Require(!EndsWithPiece(text, secret), "a secret cut at the text's end survives the mask");
  }
}

// How many bytes of `text` lie in a copy of a secret (overlapping copies too) or in the longest
// beginning of one that ends it: all of them the mask must take away.
std::size_t SecretBytes(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<bool> covered(text.size());
  const auto cover = [&covered](std::size_t from, std::size_t n) {
    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(from), n, true);
  };
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = text.find(s); at != text.npos; at = text.find(s, at + 1)) {
      cover(at, s.size());
    }
    for (std::size_t n = std::min(s.size() - 1, text.size()); n >= kShortestPiece; --n) {
      if (text.ends_with(s.substr(0, n))) {
        cover(text.size() - n, n);
        break;
      }
    }
  }
  return static_cast<std::size_t>(std::count(covered.begin(), covered.end(), true));
}

// The mask only replaces: with no '*' in the text, every byte not '*' after it is one it kept.
void CheckNothingKept(std::string text, const std::vector<std::string>& secrets) {
  std::replace(text.begin(), text.end(), '*', '+');
  const std::string masked = nimbel::text::MaskSecrets(text, secrets);
  const auto kept = static_cast<std::size_t>(
      std::count_if(masked.begin(), masked.end(), [](char c) { return c != '*'; }));
  Require(kept == text.size() - SecretBytes(text, secrets),
          "a byte of a secret's copy or cut end survives the mask");
}

bool Printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
}

}  // namespace

// Input: the width; the lengths of three secrets; a tail byte (bits 0-1: which secret's
// beginning is added at the reply's end, 0 none; bits 2-7: how much of it); a flag byte (bit 0:
// "-ERR " before the reply); then the secrets and the reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  std::string_view rest = nimbel::fuzz::Rest(data, size, kHeader);
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t n = std::min<std::size_t>(data[1 + i] % 64, rest.size());
    secrets.push_back(SecretOf(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  std::string reply = (data[5] & 1) != 0 ? "-ERR " + std::string(rest) : std::string(rest);
  if (const std::size_t which = data[4] & 3; which != 0) {
    reply += secrets[which - 1].substr(0, data[4] >> 2);  // a secret cut with the line
  }
  const std::size_t width = data[0];

  const auto words = [&](std::size_t w) {
    return nimbel::present::ServerWords(reply, {secrets[0], secrets[1], secrets[2]}, w);
  };
  const std::string shown = words(width);
  const std::string whole = words(kWide);
  Require(shown.size() <= width, "the words are wider than asked");
  Require(whole.starts_with(shown), "the words cut to the width are not the words' beginning");
  Require(Printable(whole), "a byte shown that is not printable");
  CheckMasked(whole, secrets);
  CheckMasked(nimbel::text::MaskSecrets(reply, secrets), secrets);
  CheckNothingKept(reply, secrets);
  return 0;
}
