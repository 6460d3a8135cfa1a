// A POP3 server for tests: plays a scripted scenario, or a small real mailbox, on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "net/fd.h"

namespace nimbel::test {

using Millis = std::chrono::milliseconds;

// Silent() with this duration lasts until the client closes or the server is stopped.
inline constexpr Millis kUntilClosed = Millis::max();

// The account and messages of the mailbox mode. Each message is its text with lines
// ended by LF or CR LF; it goes out with CR LF line ends, byte-stuffed.
struct Mailbox {
  std::string user = "nimbel";
  std::string password = "secret";
  std::vector<std::string> messages;
};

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
// `line` as a POP3 server sends it inside a message: a leading "." doubled.
std::string ByteStuff(std::string_view line);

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
  net::Fd listener_;
  net::Fd stop_;  // an eventfd: readable once the run must end
  std::uint16_t port_ = 0;
  std::string error_;
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  Transcript transcript_;
  std::thread thread_;
};

// Binds 127.0.0.1:`port` (0: the kernel picks) and listens. Invalid on failure, with errno set.
net::Fd ListenLoopback(std::uint16_t port);
// A blocking TCP connection to 127.0.0.1:`port`; invalid when it cannot be made.
net::Fd ConnectLoopback(std::uint16_t port);
// The port a bound socket has; 0 on failure.
std::uint16_t LocalPort(int fd);
// Receives each command line (without CR LF) of a mailbox session.
using CommandSink = std::function<void(std::string_view)>;

// Serves one POP3 session on `connection` from `mailbox`, passing every command line to
// `record`. Deletions take effect in `mailbox` only at QUIT. Returns when the client quits or
// closes, a read waits longer than `read_limit`, or `stop_fd` (-1: none) becomes readable; it
// never closes `connection`.
void ServeMailboxSession(int connection, Mailbox& mailbox, const CommandSink& record,
                         Millis read_limit, int stop_fd);

}  // namespace nimbel::test
