// The conversion from POP3's message text to SMTP's: one rule for line ends and dots.
#include "smtp/text.h"

#include <algorithm>

namespace nimbel::smtp {
namespace {

bool IsLineEnd(char byte) { return byte == '\r' || byte == '\n'; }

// Bytes of one SMTP line, none a line end and none a leading dot.
void AppendPlain(TextState& s, std::string_view bytes, std::string& out) {
  out.append(bytes);
  s.line_length += bytes.size();
  if (s.line_length > kLongestLine) s.too_long = true;
  if (!s.eight_bit) {
    s.eight_bit = std::any_of(bytes.begin(), bytes.end(),
                              [](char b) { return (static_cast<unsigned char>(b) & 0x80) != 0; });
  }
}

void EndSmtpLine(TextState& s, std::string& out) {
  out.append("\r\n");
  s.line_length = 0;
  s.smtp_line_start = true;
}

// A LF (with or without a CR before it) ends the POP3 line; "." alone ends the message.
void EndPop3Line(TextState& s, std::string& out) {
  if (s.lone_dot) {
    s.ended = true;
    return;
  }
  EndSmtpLine(s, out);
  s.pop3_line_start = true;
}

// One byte where the rules look: line ends, a CR's follower, and the starts of lines. The
// POP3 server's stuffing dot goes, and every SMTP line that begins with "." gets one: a lone CR
// can begin an SMTP line where no POP3 line began, so a dot there was never stuffed.
void Step(TextState& s, char byte, std::string& out) {
  if (s.cr_pending) {
    s.cr_pending = false;
    if (byte == '\n') return EndPop3Line(s, out);
    EndSmtpLine(s, out);
    s.lone_dot = false;
  }
  if (byte == '\r') {
    // The CR is the POP3 line's first byte: a dot after it was never a stuffing dot.
    s.pop3_line_start = false;
    s.cr_pending = true;
    return;
  }
  if (byte == '\n') return EndPop3Line(s, out);
  if (s.pop3_line_start) {
    s.pop3_line_start = false;
    if (byte == '.') {
      s.lone_dot = true;
      return;
    }
  }
  s.lone_dot = false;
  if (s.smtp_line_start && byte == '.') out.push_back('.');
  s.smtp_line_start = false;
  AppendPlain(s, {&byte, 1}, out);
}

}  // namespace

void AppendSmtpText(TextState& s, std::string_view chunk, std::string& out) {
  std::size_t at = 0;
  while (at < chunk.size() && !s.ended) {
    const bool plain = !s.cr_pending && !s.pop3_line_start && !s.smtp_line_start;
    if (!plain || IsLineEnd(chunk[at])) {
      Step(s, chunk[at++], out);
      continue;
    }
    // The middle of a line goes in one piece, up to the next CR or LF.
    const auto rest = chunk.substr(at);
    const auto end = std::find_if(rest.begin(), rest.end(), IsLineEnd);
    const auto length = static_cast<std::size_t>(end - rest.begin());
    AppendPlain(s, rest.substr(0, length), out);
    at += length;
  }
}

}  // namespace nimbel::smtp
