// What the POP3 dialogue reports as it goes: each step begun and how it ended, the count, each
// message. The dialogue never prints; presenters (the progress screen, the log) listen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/connect.h"
#include "net/tls.h"

namespace nimbel::retrieval {

// The dialogue's steps, in the order a run meets them.
enum class Step {
  kResolve,
  kConnect,
  kTls,   // the handshake, at once or after STLS
  kStls,  // the STLS command
  kGreeting,
  kUser,
  kPass,
  kAuth,
  kCount,     // STAT
  kState,     // onlynew's state file
  kListIds,   // UIDL and its listing
  kRetrieve,  // one message's RETR and text
  kDeliver,   // one message handed to its delivery
  kDelete,
  kLogOff,
};

// Why a step failed.
enum class Fault {
  kRefused,     // the server answered other than "+OK"; `reply` holds its line
  kClosed,      // no reply: the connection closed
  kSilent,      // no reply within the idle limit; `detail` says how long that was
  kNotFound,    // resolve: no address for the name
  kNoAnswer,    // connect: no address answered
  kTls,         // the handshake failed; `tls` says how
  kNoCount,     // STAT's count is no number of messages (a negative one)
  kBadListing,  // the UIDL listing is unusable; `detail` says how
  kBadState,    // the state file is no state file; `detail` says how, `subject` names it
  kSystem,      // a file beside the mailbox failed: the runtime error report follows
  kCutShort,    // the connection ended inside the message's text
  kCommand,     // the delivery command refused the message; `detail` says how
  kNotOffered,  // the server does not offer the SASL mechanism `subject`; `detail`: what it does
  // The mail server did not take the message (or no session to it opened): `reply` its last
  // line, if any; `detail` Nimbel's reason; `subject` (LMTP) the recipients that took it anyway;
  // `tls` how a STARTTLS handshake ended.
  kMailServer,
  kMailServerLost,  // as kMailServer, but the connection ended after the ".": it may have arrived
};

// One failure. Texts are views valid during the call only; `reply` has every secret masked.
struct Failure {
  Step step = Step::kResolve;
  Fault fault = Fault::kRefused;
  std::string_view reply{};    // the server's reply line, when there was one
  std::string_view detail{};   // plain words on what went wrong, for kBadListing etc.
  std::string_view subject{};  // the file or mechanism concerned
  net::TlsResult tls = net::TlsResult::kFailed;
  std::int32_t message = 0;  // the message concerned, from 1
};

// STAT's count as the server wrote it, and with onlynew how many of the messages are new.
struct Count {
  std::string_view shown{};  // the count word ("03"), or the number of new messages
  std::int32_t total = 0;
  std::string_view size{};              // STAT's size word, as the server wrote it
  std::optional<std::int32_t> fresh{};  // onlynew: the messages not fetched before
  bool none() const { return fresh ? *fresh == 0 : total == 0; }
};

// Something worth telling that is no failure.
enum class Notice {
  kLoggedIn,
  kOtherAccount,  // onlynew: the state file is another account's; `subject` names it
  kNoIds,         // a check without onlynew: UIDL gave no usable listing; `subject` says why
};

// One connection attempt: the address (its numeric text), how it ended, how long it took.
struct Attempt {
  std::string_view address{};
  net::AttemptEnd end = net::AttemptEnd::kFailed;
  std::chrono::microseconds took{0};
};

// When the capabilities were asked: after the greeting, after STLS, after the login.
enum class CapaStage { kGreeting, kStls, kLogin };

// One CAPA answer: its lines, or none when the server refused CAPA (`reply`, masked) or closed.
struct CapaList {
  CapaStage stage = CapaStage::kGreeting;
  bool listed = false;
  std::span<const std::string> lines{};
  std::string_view reply{};
};

// What is timed: the look-up, one command's round trip (NOOP), the whole dialogue.
enum class Timing { kResolve, kRoundTrip, kWhole };

// The listener of one dialogue. Every call returns before the dialogue goes on.
class Events {
 public:
  virtual ~Events() = default;
  virtual void Begun(Step step) = 0;
  virtual void Succeeded(Step step) = 0;
  // A step failed: the dialogue ends after it, or goes on to meet the connection's end.
  virtual void Failed(const Failure& failure) = 0;
  virtual void Connected(std::string_view address, std::uint16_t port) = 0;
  virtual void Counted(const Count& count) = 0;
  virtual void Noticed(Notice notice, std::string_view subject) = 0;
  virtual void MessageBegun(std::int32_t number) = 0;
  virtual void MessageDelivered(std::int32_t number, std::uint64_t bytes) = 0;
  // The dialogue is about to wait (for the server or a command): show what is held.
  virtual void Waiting() = 0;
  // For a report of the server (the progress screen and the log take none of these):
  // the addresses the name resolved to, in the order given;
  virtual void Resolved(std::span<const std::string> addresses) = 0;
  // each connection attempt, once the connect step is over, in the order they started;
  virtual void Attempted(const Attempt& attempt) = 0;
  // the reply (masked) of a step that went on: the greeting, STLS, USER, PASS, AUTH, STAT, QUIT;
  virtual void Replied(Step step, std::string_view reply) = 0;
  // each CAPA answer, asked or (in a check) always;
  virtual void Listed(const CapaList& capa) = 0;
  // what a TLS handshake showed, before its failure (if any) is told;
  virtual void Secured(net::TlsResult result, const net::TlsReport& report) = 0;
  // how long something took.
  virtual void Timed(Timing what, std::chrono::microseconds took) = 0;
};

}  // namespace nimbel::retrieval
