// Handing messages over through the session's API, and the form they take in a Maildir.
#include "smtp/handoff.h"

#include <variant>

#include "support/pop3_text.h"

namespace nimbel::test {

// Takes a session through Open, then BeginMessage, Write and EndMessage for each message, then
// Close, and gives the text to expect in the Maildir afterwards. Line ends and dots can fall
// across two writes, as the served text is cut by byte count alone; piece must be above zero,
// since the loop advances by it.
HandOffResult HandOff(const smtp::Options& options, const std::vector<std::string>& messages,
                      std::size_t piece) {
  auto opened = smtp::Open(options);
  if (auto* failed = std::get_if<smtp::Failure>(&opened)) return {*failed, {}};
  smtp::Session& s = std::get<smtp::Session>(opened);
  HandOffResult handed;
  for (const std::string& message : messages) {
    const std::string served = ServedMessage(message);
    smtp::BeginMessage(s);
    for (std::size_t at = 0; at < served.size(); at += piece) {
      smtp::Write(s, std::string_view(served).substr(at, piece));
    }
    handed.results.push_back(smtp::EndMessage(s));
    if (handed.results.back().verdict != smtp::Verdict::kDelivered) break;
  }
  smtp::Close(s);
  return handed;
}

std::string StoredForm(const std::string& message) {
  std::string stored;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // The CR of a pair is dropped and its LF copied next turn: "a\r\nb\rc" becomes "a\nb\nc\n".
    if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    stored.push_back(message[i] == '\r' ? '\n' : message[i]);
  }
  if (!stored.empty() && !stored.ends_with('\n')) stored.push_back('\n');
  return stored;
}

}  // namespace nimbel::test
