// The tests' one POP3 client: status lines and message text over 127.0.0.1, every wait bounded
// by the client's deadline.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.h"

namespace nimbel::test {

struct Pop3Client {
  test::Fd fd;                                     // invalid when the connection could not be made
  std::chrono::steady_clock::time_point deadline;  // may be moved between calls
  std::string pending;                             // received, not yet taken
  bool closed = false;                             // the server closed (or reset) the connection
  int error = 0;                                   // the receive error that ended it, if any
};

// Connects to 127.0.0.1:`port`; every later call gives up once `limit` has passed.
Pop3Client ConnectPop3(std::uint16_t port, std::chrono::milliseconds limit);

// Sends `text` as it is; false when it could not all be sent.
bool SendText(Pop3Client& client, std::string_view text);

// Receives once, waiting until the deadline; false when nothing came or nothing more can come.
bool ReceiveOnce(Pop3Client& client);

// Moves everything through the first `end` into `taken`; false when the connection ends or
// the deadline passes first.
bool TakeThrough(Pop3Client& client, std::string_view end, std::string& taken);

// Sends `command` (none: only reads the greeting) and reads its status line, without CR LF,
// into `reply`; true when it is positive.
bool Exchange(Pop3Client& client, std::string_view command, std::string& reply);

// Appends one message's lines through its "." line to `out`, as received.
bool TakeMessage(Pop3Client& client, std::string& out);

// True when the server closes before the deadline (what still arrives is dropped).
bool WaitClosed(Pop3Client& client);

// Connects, reads the greeting and logs in with USER and PASS; nullopt when any step fails.
std::optional<Pop3Client> LogInPop3(std::uint16_t port, std::string_view user,
                                    std::string_view password, std::chrono::milliseconds limit);

// Logs in and returns the message count STAT reports, then QUITs; nullopt on any failure or
// after `limit`.
std::optional<std::size_t> CountOnServer(
    std::uint16_t port, std::string_view user, std::string_view password,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Logs in, retrieves every message without deleting any,
// and QUITs. Returns what followed each RETR's status line, "." lines included, as received: the
// bytes a fetcher that keeps every line as sent writes. nullopt on any failure or after `limit`.
std::optional<std::string> RetrieveAll(std::uint16_t port, std::string_view user,
                                       std::string_view password,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace nimbel::test
