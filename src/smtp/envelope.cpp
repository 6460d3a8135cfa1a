// Envelope addresses: checked before they go into a command, and the Return-Path default.
#include "smtp/envelope.h"

#include <algorithm>

#include "text/strings.h"

namespace nimbel::smtp {
namespace {

// The cast makes a byte such as 0xC3 compare as 195, not as a negative number, so it fails the
// upper bound on every platform.
bool Allowed(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > ' ' && byte < 127 && c != '<' && c != '>';
}

// The header's lines up to the empty line that ends it, folded lines joined to theirs.
std::optional<std::string> HeaderValue(std::string_view message, std::string_view name) {
  std::optional<std::string> value;
  while (!message.empty()) {
    const std::size_t end = std::min(message.find("\r\n"), message.size());
    const std::string_view line = message.substr(0, end);
    // Without a final CR LF, end is already the size; the second min keeps the cut inside the
    // text.
    message.remove_prefix(std::min(end + 2, message.size()));
    if (line.empty()) break;
    const bool folded = line.front() == ' ' || line.front() == '\t';
    if (value && folded) {
      value->append(line);
      continue;
    }
    // The first line that is not a continuation completes the value, so a later header of the same
    // name is never looked at.
    if (value) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::EqualNoCase(line.substr(0, colon), name)) {
      value = std::string(line.substr(colon + 1));
    }
  }
  return value;
}

}  // namespace

std::optional<std::string> UsableAddress(std::string_view text, bool may_be_empty) {
  // Just one pair comes off: "<<a@b>>" becomes "<a@b>", which Allowed then rejects, and "<>"
  // becomes the empty address.
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() ? !may_be_empty : !std::all_of(text.begin(), text.end(), Allowed)) {
    return std::nullopt;
  }
  return std::string(text);
}

std::string ReturnPathOf(std::string_view message) {
  const auto value = HeaderValue(message, "Return-Path");
  if (!value) return "";
  std::string_view address = *value;
  const std::size_t open = address.find('<');
  // The search starts at the opening bracket, so a stray ">" before it is passed over. In " <a@b>
  // (x)" open is 1 and close is 5, which cuts out "<a@b>".
  const std::size_t close = address.find('>', open == std::string_view::npos ? 0 : open);
  if (open != std::string_view::npos && close != std::string_view::npos) {
    address = address.substr(open, close - open + 1);
  }
  return UsableAddress(text::StripSpaces(address), true).value_or("");
}

}  // namespace nimbel::smtp
