// How messages reach `thefile`: the delivery kind, chosen once from the configuration.
#pragma once

#include <string>

namespace nimbel::delivery {

// Replace `thefile` as received, append to it, or un-stuffed into a Maildir, an mbox or a
// command's standard input.
enum class DeliveryKind { kReplace, kAppend, kMaildir, kMbox, kCommand };

struct DeliveryChoice {
  DeliveryKind kind = DeliveryKind::kReplace;
  std::string command{};  // kCommand: what /bin/sh -c runs for each message
};

}  // namespace nimbel::delivery
