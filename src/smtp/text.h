// The message as SMTP's DATA carries it, made from the text as a POP3 server sends it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbel::smtp {

// The longest line SMTP carries, without its CR LF and the stuffing dot (RFC 5321 4.5.3.1.6).
inline constexpr std::size_t kLongestLine = 998;

// Where the conversion stands between two chunks of one message.
struct TextState {
  bool pop3_line_start = true;  // the next byte begins a line of the POP3 text
  bool smtp_line_start = true;  // the next byte written begins an SMTP line
  bool lone_dot = false;        // the POP3 line so far is its leading "." alone
  bool cr_pending = false;      // a CR came last: a LF after it ends the line with it
  std::size_t line_length = 0;  // octets of the SMTP line being written, stuffing excluded
  bool too_long = false;        // some SMTP line is longer than kLongestLine
  bool eight_bit = false;       // some byte has its high bit set
  bool ended = false;           // the "." line came: the message is whole, later bytes count not
};

// Appends to `out` the SMTP form of `chunk`, the next bytes of one message as a POP3 server
// sends it (dot-stuffed lines, CR LF or LF ends, through its "." line; cut anywhere). Every
// line end, a lone CR included, becomes CR LF; every SMTP line that begins with "." is stuffed,
// so a properly stuffed line goes out as it came; the "." line itself is not written.
void AppendSmtpText(TextState& state, std::string_view chunk, std::string& out);

}  // namespace nimbel::smtp
