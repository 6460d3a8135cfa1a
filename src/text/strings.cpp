// Upper-casing, case-free comparison, trimming, token splitting, character replacement.
#include "text/strings.h"

namespace nimbel::text {

std::string UpperCaseText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only a to z are 32 above their capitals here; bytes from 0x80 up stay as they are, whatever
    // the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return UpperCaseText(a) == UpperCaseText(b);
}

std::string StripLeadingSpaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  // Without this case a text of spaces only would make substr throw, since npos lies past the end.
  return first == std::string_view::npos ? std::string() : std::string(s.substr(first));
}

std::string StripTrailingSpaces(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string() : std::string(s.substr(0, last + 1));
}

std::string StripSpaces(std::string_view s) { return StripTrailingSpaces(StripLeadingSpaces(s)); }

std::string TakeToken(char separator, std::string& text) {
  const auto p = text.find(separator);
  if (p == std::string::npos) {
    std::string token = std::move(text);
    // A moved-from string has no specified content, so it is emptied explicitly.
    text.clear();
    return token;
  }
  // Separators in a row give empty tokens: "a,,b" split at a comma yields "a", then "", then "b".
  std::string token = text.substr(0, p);
  text.erase(0, p + 1);
  return token;
}

void ReplaceChar(std::string& text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
}

}  // namespace nimbel::text
