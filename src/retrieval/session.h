// The POP3 session: log in, count, retrieve every message into the mailbox file, log off;
// reported step by step to a listener, never printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "net/connection.h"
#include "retrieval/events.h"
#include "retrieval/settings.h"
#include "runtime/runtime.h"

namespace nimbel::retrieval {

inline constexpr std::int32_t kConnectLimit = 120;  // seconds

// The step that ended the session: mail delivered (success), no new mail, or the first step
// that failed; a delivery command that refused a message has its own.
enum class Outcome {
  kDelivered,
  kNoMail,
  kResolve,
  kConnect,
  kSecure,
  kLogin,
  kRetrieval,  // the count or a message's RETR, DELE or text
  kLogOff,
  kDeliveryCommand,
};

// How a session ended for the program: whatever the server did, the listener has been told;
// a failure of the mailbox file is for the runtime error report (no command followed it).
struct SessionResult {
  std::optional<runtime::Failure> failure{};
  Outcome outcome = Outcome::kDelivered;
  std::int32_t delivered = 0;  // messages, and their bytes, durable where they went
  std::uint64_t delivered_bytes = 0;
};

// A run fetches the mail. A check goes as far as the count (with onlynew, the listing of ids,
// the state file read but never written), always asks CAPA, times one NOOP, and ends with QUIT
// wherever the connection still takes it: its plan is empty, so nothing is retrieved, deleted
// or opened.
enum class Mode { kFetch, kCheck };

// What one dialogue is run with.
struct DialogueSetup {
  const Options& options;
  std::chrono::milliseconds idle_limit = net::kIdleLimit;
  std::int32_t connect_limit = kConnectLimit;  // seconds, for the look-up and the connect
  Mode mode = Mode::kFetch;
};

// Runs the whole dialogue once, telling `events` each step.
[[nodiscard]] SessionResult RunDialogue(const DialogueSetup& setup, Events& events);

}  // namespace nimbel::retrieval
