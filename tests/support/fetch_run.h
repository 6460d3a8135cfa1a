// The built program run once in a scratch directory of its own, on a configuration.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/config_file.h"
#include "support/process.h"

namespace nimbel::test {

struct FetchRun {
  ProcessResult process;
  bool fetched = false;  // the directory's mail.txt exists afterwards
  std::string mailbox;   // its bytes
};

// Runs the built program in a fresh scratch directory holding nimbel.cfg from `config` and, when
// `old_mailbox` is given, mail.txt with those bytes; kills it after `deadline`. The directory is
// gone when this returns. Throws std::runtime_error (failing the test) when the files cannot be
// written.
FetchRun RunFetch(const FetchConfig& config,
                  const std::optional<std::string>& old_mailbox = std::nullopt,
                  std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace nimbel::test
