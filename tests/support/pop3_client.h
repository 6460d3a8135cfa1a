// A small POP3 client for the test servers' own checks: status lines and message text over
// 127.0.0.1, every wait bounded by one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/fd.h"

namespace nimbel::test {

struct Pop3Client {
  net::Fd fd;  // invalid when the connection could not be made
  std::chrono::steady_clock::time_point deadline;
  std::string pending;  // received, not yet taken
};

// Connects to 127.0.0.1:`port`; every later call gives up once `limit` has passed.
Pop3Client ConnectPop3(std::uint16_t port, std::chrono::milliseconds limit);

// Moves everything through the first `end` into `taken`; false when the connection ends or
// the deadline passes first.
bool TakeThrough(Pop3Client& client, std::string_view end, std::string& taken);

// Sends `command` (none: only reads the greeting) and reads its status line, without CR LF,
// into `reply`; true when it is positive.
bool Exchange(Pop3Client& client, std::string_view command, std::string& reply);

// Appends one message's lines through its "." line to `out`, as received.
bool TakeMessage(Pop3Client& client, std::string& out);

}  // namespace nimbel::test
