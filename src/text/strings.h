// Small operations on short texts. Only the space is a blank; only ASCII letters fold.
#pragma once

#include <string>
#include <string_view>

namespace nimbel::text {

std::string UpperCaseText(std::string_view s);
bool EqualNoCase(std::string_view a, std::string_view b);
std::string StripLeadingSpaces(std::string_view s);
std::string StripTrailingSpaces(std::string_view s);
std::string StripSpaces(std::string_view s);

// Returns the part of `text` before the first `separator` and removes it and that one
// separator from `text`; without a separator returns all of `text` and leaves it empty.
std::string TakeToken(char separator, std::string& text);

// Every `from` in `text` becomes `to`; the length never changes.
void ReplaceChar(std::string& text, char from, char to);

}  // namespace nimbel::text
