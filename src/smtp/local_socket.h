// The two operating-system calls the SMTP hand-off makes itself: a UNIX socket's connection,
// and this host's name. They move onto the system layer (src/sys/) beside its sockets.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/fd.h"

namespace nimbel::smtp {

// A connected stream socket to the UNIX socket at `path`, in blocking mode; invalid when none
// answered within `limit` (errno says why).
[[nodiscard]] net::Fd ConnectUnixSocket(std::string_view path, std::chrono::milliseconds limit);

// This host's name as the system gives it; "localhost" when it gives none.
std::string HostName();

}  // namespace nimbel::smtp
