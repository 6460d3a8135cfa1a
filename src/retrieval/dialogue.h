// Inside the dialogue: the record of one run, the one queue of commands whose replies are
// read by position, and the helpers its steps share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/delivery.h"
#include "delivery/mailbox.h"
#include "net/connection.h"
#include "retrieval/events.h"
#include "retrieval/session.h"
#include "retrieval/settings.h"

namespace nimbel::retrieval {

// What the server said it can do (CAPA), as far as the dialogue uses it.
struct Capabilities {
  bool listed = false;              // a CAPA list came
  bool pipelining = false;          // PIPELINING
  bool utf8 = false;                // UTF8 (RFC 6856): messages as stored, not rewritten
  std::vector<std::string> sasl{};  // the SASL mechanisms, upper case
};

struct Dialogue {
  const Options& options;
  Events& events;
  net::Connection connection;
  Mode mode = Mode::kFetch;
  net::LineBuffer line{};         // the last reply, or the last message line
  delivery::Delivery delivery{};  // where the messages go, and the file beneath
  SessionResult result{};
  Capabilities capa{};
  // Masked in every reply handed to a presenter: the password and every encoded form sent.
  std::vector<std::string> secrets{};
  // Where each command queued and not yet answered ends in the stream of commands sent, so
  // its reply is read only once all of it has gone out.
  std::deque<std::uint64_t> command_ends{};
  std::uint64_t queued_bytes = 0;
  bool cut_short = false;    // a message's text ended with the connection
  bool quit_queued = false;  // QUIT went out behind the last RETR: only its reply is due
  bool quit_sent = false;    // QUIT is queued or sent
  bool broken = false;       // the TLS handshake failed: nothing more can be said
};

// How a command went: +OK, any other reply (or none, the connection closed), or not read at
// all because the mailbox file failed first.
enum class Answer { kOk, kRefused, kStopped };

// Queues `command` (without CR LF) behind the commands queued already; its reply is read, in
// turn, by NextReply. Nothing is sent yet.
void Queue(Dialogue& d, std::string_view command);
// Sends what the socket takes of the queue now, once everything received so far is in the
// file: false, sending nothing, when that failed.
[[nodiscard]] bool Send(Dialogue& d);
// Reads the reply to the oldest command not yet answered into `d.line`, once everything
// received so far is in the file (kStopped when that failed) and all of the command has gone
// out: a reply that came before its command was taken answers nothing (kRefused, closed).
[[nodiscard]] Answer NextReply(Dialogue& d);
// Queue, Send, then NextReply: one command at a time.
[[nodiscard]] Answer Command(Dialogue& d, std::string_view command);

// The time since `start`, for the events that report one.
[[nodiscard]] std::chrono::microseconds Since(std::chrono::steady_clock::time_point start);

// Tells the presenters the reply in `d.line` (masked) to `step`, which went on.
void Told(Dialogue& d, Step step);

// The first failure's step becomes the outcome; presenters are told.
void Fail(Dialogue& d, const Failure& failure);
// The step's command was answered other than "+OK" (or not at all): `d.line`, masked.
void FailOnReply(Dialogue& d, Step step);
// The step got no reply: the connection closed, or stayed silent past the idle limit.
void FailWithoutReply(Dialogue& d, Step step);
// True while the mailbox file (and every file beside it) is sound; once not, the failure is
// kept for the runtime error report.
[[nodiscard]] bool OutputOk(Dialogue& d);

// The TLS handshake; there is no fall-back.
[[nodiscard]] bool SecureConnection(Dialogue& d);
// The greeting, STLS when asked for, and the login: true when logged in.
[[nodiscard]] bool LogIn(Dialogue& d);
// STAT, then the plan of messages walked once (RETR, DELE when asked for) and QUIT. The
// mailbox file is created or emptied once the first RETR is answered "+OK". Stops at once,
// without a further command, when the mailbox file fails.
void CountAndRetrieve(Dialogue& d);
// A check's end: QUIT, unless it went already or the connection can take nothing more (closed,
// or its TLS handshake failed); replies still due are read first.
void EndCheck(Dialogue& d);

}  // namespace nimbel::retrieval
