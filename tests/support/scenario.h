// A scripted POP3 server for tests: plays a scenario of sends, expected lines and closes on
// loopback, and records what the client sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "support/fd.h"
#include "support/mailbox_server.h"
#include "support/sockets.h"

namespace nimbel::test {

// One part of a Send step: bytes to send, or a pause before the next part.
using Piece = std::variant<std::string, Millis>;

enum class StepKind { kSend, kExpect, kClose, kHalfClose, kReset, kSilent, kMailbox };

struct Step {
  StepKind kind = StepKind::kSend;
  std::vector<Piece> pieces;            // kSend
  std::optional<std::string> expected;  // kExpect: the line (without CR LF); none: any line
  Millis duration{0};                   // kSilent
  Mailbox mailbox;                      // kMailbox
};

using Scenario = std::vector<Step>;

// Sends the pieces in order, pausing where a duration stands: Send({"+OK", 50ms, "\r\n"}).
Scenario Send(std::initializer_list<Piece> pieces);
// Reads one command line and records it; with `expected`, the line must equal it (else the run
// fails and the connection is closed).
Scenario Expect(std::optional<std::string> expected = std::nullopt);
// Closes the connection (FIN); whatever the client sends later is not recorded.
Scenario Close();
// Stops sending (FIN) but goes on recording what the client sends until it closes.
Scenario HalfClose();
// Closes the connection with a reset (RST, SO_LINGER 0).
Scenario Reset();
// Sends nothing for `duration` (or kUntilClosed), recording what arrives; ends early when the
// client closes. Silent(kUntilClosed) alone is a server that accepts and never answers.
Scenario Silent(Millis duration);
// Serves a whole POP3 session (greeting included) from `mailbox`, answering USER, PASS, STAT,
// LIST, RETR, DELE, NOOP, RSET, CAPA and QUIT; after QUIT it stops sending and records on.
// Deletions are committed at QUIT, into Transcript::mailbox.
Scenario ServeMailbox(Mailbox mailbox);

// The common POP3 lines. Each ends in CR LF on the wire; none byte-stuffs: lines go out as given.
Scenario Greeting(std::string_view line = "+OK Nimbel test server ready");
// Expects `command` and answers with `reply`.
Scenario Reply(std::string_view command, std::string_view reply);
// USER and PASS, both accepted.
Scenario Login(std::string_view user, std::string_view password);
// STAT answered "+OK <count> <octets>".
Scenario Stat(int count, int octets);
// RETR <number> answered "+OK", the lines as given, then ".".
Scenario Retr(int number, const std::vector<std::string>& lines);
// DELE <number> accepted.
Scenario Dele(int number);
// QUIT accepted, then the connection closed.
Scenario Quit();
// The scenarios one after another.
Scenario Join(std::initializer_list<Scenario> parts);
struct ServerLimits {
  Millis accept = std::chrono::seconds(30);  // for the client to connect
  Millis read = std::chrono::seconds(10);    // for each expected line, and idle after the end
};

// What one run saw.
struct Transcript {
  std::vector<std::string> commands;  // every LF-ended line received, without CR LF, in order
  std::string unterminated;           // bytes after the last LF when the client closed
  bool accepted = false;              // a client connected
  bool client_closed = false;         // the client closed its side (FIN or RST)
  bool failed = false;                // the scenario could not be followed
  std::string failure;                // why, for the test's message
  std::vector<std::string> mailbox;   // ServeMailbox: the messages left after the session
};

// Listens on 127.0.0.1 at a port the kernel picks and plays `scenario` on the first connection,
// on a thread of its own. After the scenario, it records until the client closes (bounded by
// limits.read). port() is 0 when no socket could be set up (error() says why).
class ScriptedServer {
 public:
  explicit ScriptedServer(Scenario scenario, ServerLimits limits = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  // Waits up to `limit` for the run to end, stops it if it has not, and returns its record.
  Transcript Finish(Millis limit = std::chrono::seconds(30));
  // The record so far, while the run may still go on.
  Transcript Snapshot() const;

 private:
  void Run(Scenario scenario);

  ServerLimits limits_;
  test::Fd listener_;
  test::Fd stop_;  // an eventfd: readable once the run must end
  std::uint16_t port_ = 0;
  std::string error_;
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  Transcript transcript_;
  std::thread thread_;
};

}  // namespace nimbel::test
