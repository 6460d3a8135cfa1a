// One run of the dialogue with its presenters: the progress screen on the console and, when
// there is one, the log file.
#pragma once

#include <chrono>
#include <cstdint>

#include "console/console.h"
#include "retrieval/session.h"
#include "retrieval/settings.h"
#include "runtime/log.h"

namespace nimbel::present {

struct Session {
  const retrieval::Options& options;
  console::Console& console;
  std::chrono::milliseconds idle_limit = net::kIdleLimit;
  std::int32_t connect_limit = retrieval::kConnectLimit;
  runtime::LogFile* log = nullptr;  // the log file's events; null without one
};

// Runs the whole dialogue once, painting progress and failures on the console and logging
// them.
[[nodiscard]] retrieval::SessionResult RunSession(Session& session);

}  // namespace nimbel::present
