// The system's name look-up: a host text to the stream addresses it stands for.
#pragma once

#include <string>
#include <vector>

#include "sys/address.h"

namespace nimbel::sys {

enum class HostForm {
  kName,         // a name for the resolver (or any address text it reads)
  kIpv6Literal,  // a numeric IPv6 address only: never queries anything
};

// Every stream address the system's resolver gives for `host`, of either family, in its order
// (RFC 6724), ports 0. Empty when there is no answer. Blocks for as long as the resolver
// takes: bound it from outside (net's LookUpWithin).
[[nodiscard]] std::vector<Address> LookUpHost(const std::string& host, HostForm form);

}  // namespace nimbel::sys
