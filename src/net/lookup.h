// The system resolver within a time limit: getaddrinfo cannot be cancelled, so it is asked on
// a helper thread that is left to itself, never waited for, when it does not answer in time.
#pragma once

#include <chrono>
#include <string>

#include "net/address.h"
#include "sys/resolve.h"

namespace nimbel::net {

using HostForm = sys::HostForm;
using LookUpFunction = AddressList (*)(const std::string& host, HostForm form);

// `look_up(host, kName)` on a helper thread, waited for at most `limit`. True with `found`
// filled when it answered with an address in time; false when it had none, ran out of time,
// or no thread could be started. A helper that answered is joined; one that is late is
// detached and ends with its look-up or with the process, touching nothing of the caller's.
[[nodiscard]] bool LookUpWithin(const std::string& host, std::chrono::milliseconds limit,
                                AddressList& found, LookUpFunction look_up = &sys::LookUpHost);

}  // namespace nimbel::net
