// The exit code of each way a session can end.
#include "app/exit_codes.h"

namespace nimbel::app {

// Maps how a session ended to the process exit code, giving 0 for every outcome unless the
// settings ask for exit codes.
int ExitCodeOf(retrieval::Outcome outcome, const Settings& settings) {
  using retrieval::Outcome;
  if (!settings.exitcodes) return 0;
  // With no default case, a compiler that checks switches over enums can point out an outcome that
  // has no code.
  switch (outcome) {
    case Outcome::kDelivered:
      return 0;
    case Outcome::kNoMail:
      return kNoNewMail;
    case Outcome::kResolve:
      return kResolveFailed;
    case Outcome::kConnect:
      return kConnectFailed;
    case Outcome::kSecure:
      return kSecureFailed;
    case Outcome::kLogin:
      return kLoginRefused;
    case Outcome::kRetrieval:
      return kServerFailed;
    case Outcome::kLogOff:
      return kLogOffFailed;
    case Outcome::kDeliveryCommand:
      return kCommandRefused;
  }
  return 0;
}

}  // namespace nimbel::app
