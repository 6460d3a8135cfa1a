// Message text as a POP3 server puts it on the wire.
#include "support/pop3_text.h"

namespace nimbel::test {

// Turns message text into the bytes a POP3 server sends: MessageLines splits it, ByteStuff doubles
// a leading dot, and ServedMessage joins the lines with CR LF and adds the end line.
std::string ByteStuff(std::string_view line) {
  return (line.starts_with('.') ? "." : "") + std::string(line);
}

std::vector<std::string_view> MessageLines(std::string_view message) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!message.empty()) {
    const std::size_t lf = message.find('\n');
    std::string_view line = message.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    message.remove_prefix(lf == std::string_view::npos ? message.size() : lf + 1);
  }
  return lines;
}

std::string ServedMessage(std::string_view message) {
  std::string out;
  for (std::string_view line : MessageLines(message)) out += ByteStuff(line) + "\r\n";
  // An empty message gives just ".\r\n".
  return out + ".\r\n";
}

}  // namespace nimbel::test
