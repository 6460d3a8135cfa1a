// The POP3 session: log in, count, retrieve every message into the mailbox file, log off.
#pragma once

#include <chrono>
#include <cstdint>

#include "console/console.h"
#include "net/connection.h"
#include "retrieval/settings.h"

namespace nimbel::retrieval {

inline constexpr std::int32_t kConnectLimit = 120;  // seconds

struct Session {
  const Settings& settings;
  console::Console& console;
  std::chrono::milliseconds idle_limit = net::kIdleLimit;
  std::int32_t connect_limit = kConnectLimit;
  std::int32_t last_count = 0;  // the count at which retrieval last started
};

// Runs the whole dialogue once, painting progress and failures on the console. Returns when
// the session is over, whatever its outcome; a mailbox file failure ends the program with the
// runtime error report instead.
void RunSession(Session& session);

}  // namespace nimbel::retrieval
