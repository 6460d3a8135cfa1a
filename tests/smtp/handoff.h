// The tests' one way to hand messages to a mail server as the fetch loop will: open, each
// message as the POP3 server sent it, close.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "smtp/session.h"

namespace nimbel::test {

struct HandOffResult {
  std::optional<smtp::Failure> failure;      // Open's
  std::vector<smtp::MessageResult> results;  // each message's, up to the first not delivered
};

// Opens a session, writes each message's POP3 form (ServedMessage) in pieces of `piece` bytes,
// stops at the first message not delivered, and closes.
HandOffResult HandOff(const smtp::Options& options, const std::vector<std::string>& messages,
                      std::size_t piece = 7);

// `message` as a Maildir holds it after the hand-off: every line end (CR LF, a lone CR, a lone
// LF) a LF, and a LF after a last line without one.
std::string StoredForm(const std::string& message);

}  // namespace nimbel::test
