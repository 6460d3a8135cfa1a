// Fuzz target: AppendSmtpText on any bytes, cut at points the input chooses. Its output is the
// same however the text is cut; every CR in it is followed by a LF and every LF follows a CR;
// no line in it is "." (which would end DATA early); and un-stuffing it gives the POP3 text's
// lines un-stuffed, each lone CR a line end of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "smtp/text.h"

namespace {

using nimbel::fuzz::Require;
using nimbel::smtp::AppendSmtpText;
using nimbel::smtp::TextState;

// A second route to the answer: POP3 lines cut at LF (a CR before it dropped), un-stuffed, the
// "." line ending it all; each line split at its CRs; every part a line.
std::string Reference(std::string_view text, bool& ended) {
  std::string lines;
  ended = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) break;  // a line with no end yet is not written
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == ".") {
      ended = true;
      break;
    }
    if (line.starts_with('.')) line.remove_prefix(1);
    for (const char c : line) lines.push_back(c == '\r' ? '\n' : c);
    lines.push_back('\n');
  }
  return lines;
}

// The writer's output un-stuffed, with LF for each CR LF.
std::string Unstuffed(std::string_view out) {
  std::string lines;
  bool start = true;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') continue;
    if (start && out[i] == '.') {
      start = false;
      continue;
    }
    lines.push_back(out[i]);
    start = out[i] == '\n';
  }
  return lines;
}

void CheckShape(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') Require(i + 1 < out.size() && out[i + 1] == '\n', "CR without LF");
    if (out[i] == '\n') Require(i > 0 && out[i - 1] == '\r', "LF without CR");
  }
  Require(!out.starts_with(".\r\n") && out.find("\r\n.\r\n") == std::string_view::npos,
          "a lone \".\" line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte is the piece size; the rest is the text.
  const std::size_t piece = data[0] % 17 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  TextState whole_state, cut_state;
  std::string whole, cut;
  AppendSmtpText(whole_state, text, whole);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    AppendSmtpText(cut_state, text.substr(at, piece), cut);
  }
  Require(whole == cut, "the output depends on how the text is cut");
  Require(whole_state.ended == cut_state.ended, "the end depends on how the text is cut");
  CheckShape(whole);
  bool ended = false;
  const std::string reference = Reference(text, ended);
  Require(ended == whole_state.ended, "the end differs from the reference");
  // Before the end, a line with no LF yet may be partly written: compare whole lines only.
  const std::string unstuffed = Unstuffed(whole);
  Require(unstuffed.substr(0, reference.size()) == reference,
          "the lines differ from the reference");
  if (ended) Require(unstuffed == reference, "the message differs from the reference");
  return 0;
}
