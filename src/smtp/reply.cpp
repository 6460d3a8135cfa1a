// Reading SMTP's multi-line replies from the connection, and the EHLO reply's keywords.
#include "smtp/reply.h"

#include <algorithm>
#include <utility>

#include "net/duplex.h"
#include "text/strings.h"

namespace nimbel::smtp {
namespace {

// One line, whole or its first characters (the rest of a long one read and dropped):
// kReply, or why none came.
ReplyStatus ReadLine(net::Connection& c, net::LineBuffer& line, std::string& text) {
  text.clear();
  bool silent = false;
  for (;;) {
    switch (net::ReceiveLine(c, line)) {
      case net::LineResult::kLine:
        text.append(
            line.text().substr(0, kReplyLineLimit - std::min(text.size(), kReplyLineLimit)));
        if (!line.continues) return ReplyStatus::kReply;
        break;
      case net::LineResult::kClosed:
        return silent ? ReplyStatus::kSilent : ReplyStatus::kClosed;
      case net::LineResult::kNotYet:
        // A time-out marks the connection closed, so the next receive ends the reading.
        if (!net::WaitBothWays(c)) silent = true;
        break;
    }
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The line's code, and whether more lines follow; code 0 for a line that is not SMTP's.
int CodeOf(std::string_view text, bool& more) {
  more = text.size() > 3 && text[3] == '-';
  if (text.size() < 3 || !IsDigit(text[0]) || !IsDigit(text[1]) || !IsDigit(text[2])) return 0;
  if (text.size() > 3 && text[3] != ' ' && text[3] != '-') return 0;
  return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

}  // namespace

Reply ReadReply(net::Connection& c, net::LineBuffer& line) {
  Reply reply;
  std::string text;
  for (;;) {
    reply.status = ReadLine(c, line, text);
    if (reply.status != ReplyStatus::kReply) break;
    // CRs inside a line are the server's; a reply line shows without them.
    std::erase(text, '\r');
    reply.lines.push_back(text);
    bool more = false;
    reply.code = CodeOf(text, more);
    if (reply.code == 0 || reply.lines.size() > kReplyLinesLimit) {
      reply.status = ReplyStatus::kMalformed;
      break;
    }
    if (!more) return reply;
  }
  reply.code = 0;
  return reply;
}

namespace {

// One EHLO keyword line ("SIZE 10240000", "AUTH PLAIN LOGIN", "AUTH=PLAIN") into `e`.
void TakeKeyword(std::string_view text, Extensions& e) {
  std::string rest = text::UpperCaseText(text);
  std::replace(rest.begin(), rest.end(), '=', ' ');
  const std::string keyword = text::TakeToken(' ', rest);
  if (keyword == "PIPELINING") e.pipelining = true;
  if (keyword == "8BITMIME") e.eight_bit_mime = true;
  if (keyword == "STARTTLS") e.starttls = true;
  if (keyword == "SIZE") {
    e.size = true;
    const std::string number = text::TakeToken(' ', rest);
    std::uint64_t limit = 0;
    for (const char digit : number) {
      if (!IsDigit(digit) || limit > UINT64_MAX / 10 - 9) return;
      limit = limit * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    e.size_limit = limit;
  }
  if (keyword != "AUTH") return;
  while (!rest.empty()) {
    std::string mechanism = text::TakeToken(' ', rest);
    if (!mechanism.empty()) e.auth.push_back(std::move(mechanism));
  }
}

}  // namespace

Extensions ParseExtensions(const Reply& reply) {
  Extensions e;
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    TakeKeyword(
        std::string_view(reply.lines[i]).substr(std::min<std::size_t>(4, reply.lines[i].size())),
        e);
  }
  return e;
}

}  // namespace nimbel::smtp
