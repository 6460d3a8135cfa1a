// The POP3 session: log in, count, retrieve every message into the mailbox file, log off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "console/console.h"
#include "net/connection.h"
#include "retrieval/settings.h"
#include "runtime/runtime.h"

namespace nimbel::retrieval {

inline constexpr std::int32_t kConnectLimit = 120;  // seconds

struct Session {
  const Settings& settings;
  console::Console& console;
  std::chrono::milliseconds idle_limit = net::kIdleLimit;
  std::int32_t connect_limit = kConnectLimit;
};

// How a session ended for the program: whatever the server did, the screen has told it; a
// failure of the mailbox file is for the runtime error report (no command followed it).
struct SessionResult {
  std::optional<runtime::Failure> failure;
};

// Runs the whole dialogue once, painting progress and failures on the console.
[[nodiscard]] SessionResult RunSession(Session& session);

}  // namespace nimbel::retrieval
