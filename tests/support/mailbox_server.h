// A small real POP3 server for tests: one session served from a mailbox held in memory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sockets.h"

namespace nimbel::test {

// The account and messages of a served mailbox. Each message is its text with lines ended by
// LF or CR LF; it goes out with CR LF line ends, byte-stuffed.
struct Mailbox {
  std::string user = "nimbel";
  std::string password = "secret";
  std::vector<std::string> messages;
};

// Receives each command line (without CR LF) of a mailbox session.
using CommandSink = std::function<void(std::string_view)>;

// Serves one POP3 session (greeting included) on `reader`'s connection from `mailbox`, answering
// USER, PASS, STAT, LIST, RETR, DELE, NOOP, RSET, CAPA and QUIT and passing every command line to
// `record`. Deletions take effect in `mailbox` only at QUIT. True when the session ended with
// QUIT; false when the client closed, a read waited longer than `read_limit`, or the reader's
// stop descriptor became readable. Never closes the connection.
bool ServeMailboxOn(LineReader& reader, Mailbox& mailbox, const CommandSink& record,
                    Millis read_limit);

// ServeMailboxOn for a bare connection; `stop_fd` -1: none.
void ServeMailboxSession(int connection, Mailbox& mailbox, const CommandSink& record,
                         Millis read_limit, int stop_fd);

}  // namespace nimbel::test
