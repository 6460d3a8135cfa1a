// The POP3 session: log in, count, retrieve every message into the mailbox file, log off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "console/console.h"
#include "net/connection.h"
#include "retrieval/settings.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace nimbel::retrieval {

inline constexpr std::int32_t kConnectLimit = 120;  // seconds

struct Session {
  const Settings& settings;
  console::Console& console;
  std::chrono::milliseconds idle_limit = net::kIdleLimit;
  std::int32_t connect_limit = kConnectLimit;
  runtime::LogFile* log = nullptr;  // the log file's events; null without one
};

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

// How a session ended for the program: whatever the server did, the screen has told it; a
// failure of the mailbox file is for the runtime error report (no command followed it).
struct SessionResult {
  std::optional<runtime::Failure> failure;
  Outcome outcome = Outcome::kDelivered;
  std::int32_t delivered = 0;  // messages, and their bytes, durable where they went
  std::uint64_t delivered_bytes = 0;
};

// Runs the whole dialogue once, painting progress and failures on the console.
[[nodiscard]] SessionResult RunSession(Session& session);

}  // namespace nimbel::retrieval
