// The server's words on a refusal, shown as plain text on one line.
#include "retrieval/server_words.h"

#include <algorithm>

#include "console/pipe.h"
#include "retrieval/sasl.h"
#include "text/strings.h"

namespace nimbel::retrieval {
namespace {

constexpr std::string_view kErrPrefix = "-ERR";
constexpr std::string_view kMask = "****";
constexpr std::string_view kSaidMarkup = "|07The server said: ";
constexpr std::size_t kSaidWidth = 17;  // the visible length of kSaidMarkup
// Shorter pieces of a secret at a cut line end are too common to mean anything.
constexpr std::size_t kShortestPiece = 4;

// What follows "-ERR" and one blank; nullopt-like empty view for any other line.
std::string_view AfterErr(std::string_view reply) {
  if (!reply.starts_with(kErrPrefix)) return {};
  reply.remove_prefix(kErrPrefix.size());
  if (!reply.empty() && reply.front() == ' ') reply.remove_prefix(1);
  return reply;
}

void ReplaceAll(std::string& text, std::string_view secret) {
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
}

// Masks every whole occurrence, and a beginning of the secret where a long reply was cut.
void Mask(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  ReplaceAll(text, secret);
  for (std::size_t n = std::min(secret.size() - 1, text.size()); n >= kShortestPiece; --n) {
    if (std::string_view(text).ends_with(secret.substr(0, n))) {
      text.replace(text.size() - n, n, kMask);
      return;
    }
  }
}

bool StartsWithCode(std::string_view words, std::string_view code) {
  return words.size() >= code.size() && text::EqualNoCase(words.substr(0, code.size()), code);
}

}  // namespace

ResponseCode ResponseCodeOf(std::string_view reply) {
  const std::string_view words = AfterErr(reply);
  if (StartsWithCode(words, "[AUTH]")) return ResponseCode::kAuth;
  if (StartsWithCode(words, "[SYS/TEMP]")) return ResponseCode::kSysTemp;
  if (StartsWithCode(words, "[IN-USE]")) return ResponseCode::kInUse;
  return ResponseCode::kNone;
}

std::string_view ResponseCodeText(ResponseCode code) {
  if (code == ResponseCode::kAuth) return "|07The server refused these credentials.";
  return "|07The server asks to try again later.";
}

std::string PrintableText(std::string_view text, std::size_t width) {
  std::string shown(text.substr(0, width));
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte > 126) c = '?';
  }
  return shown;
}

std::string ServerWords(std::string_view reply, std::initializer_list<std::string_view> secrets,
                        std::size_t width) {
  std::string words(AfterErr(reply));
  for (const auto secret : secrets) Mask(words, secret);
  return PrintableText(words, width);
}

void ShowServerWords(Dialogue& d) {
  const Settings& st = d.session.settings;
  std::string encoded;  // what the AUTH exchange sent, should the server echo it
  if (st.auth != AuthMethod::kUser) {
    encoded = Base64(InitialResponse(st.auth, {st.logon, st.password, st.popserver, PortOf(st)}));
  }
  // One column short of the width, so the line does not wrap onto the next row by itself.
  const std::string words =
      ServerWords(d.line.text(), {st.password, encoded}, kScreenWidth - 1 - kSaidWidth);
  if (words.empty()) return;
  console::PipeWrite(d.session.console, kSaidMarkup);
  d.session.console.Write(words);  // literally: a "|" in it is no colour code
  d.session.console.WriteLineEnd();
}

void ExplainLoginRefusal(Dialogue& d, std::string_view headline,
                         std::initializer_list<std::string_view> why) {
  NoteFailure(d, Outcome::kLogin);
  const ResponseCode code = ResponseCodeOf(d.line.text());
  d.session.console.WriteLineEnd();
  if (code == ResponseCode::kNone) {
    Explain(d.session, headline, why);
  } else {
    Explain(d.session, headline, {ResponseCodeText(code)});
  }
  ShowServerWords(d);
}

}  // namespace nimbel::retrieval
