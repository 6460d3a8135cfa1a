// The built program run once in a scratch directory of its own.
#include "support/fetch_run.h"

#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.h"

namespace nimbel::test {

// Sets up the scratch directory with the configuration and any old mailbox, runs the program there
// and copies what it left behind into the result.
FetchRun RunFetch(const FetchConfig& config, const std::optional<std::string>& old_mailbox,
                  std::chrono::milliseconds deadline) {
  TempDir dir;
  FetchRun run;
  if (!WriteConfig(dir.path(), config) ||
      (old_mailbox && !WriteFile(dir / "mail.txt", *old_mailbox)))
    throw std::runtime_error("cannot write nimbel.cfg or mail.txt in " + dir.path().string());
  run.process = RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path(), .deadline = deadline});
  // Kept apart from the bytes, so that an empty mail.txt can be told from a missing one.
  run.fetched = std::filesystem::exists(dir / "mail.txt");
  run.mailbox = ReadFile(dir / "mail.txt");
  return run;
}

}  // namespace nimbel::test
