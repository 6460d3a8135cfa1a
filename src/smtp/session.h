// Handing fetched messages to a mail server by SMTP or LMTP: one session per run, one
// transaction per message, and a message delivered only at the 250 after its ".".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/connection.h"
#include "net/tls.h"
#include "smtp/reply.h"
#include "smtp/text.h"

namespace nimbel::smtp {

enum class Protocol { kSmtp, kLmtp };
enum class Security { kPlain, kStartTls };

inline constexpr std::uint16_t kSmtpPort = 25;
inline constexpr std::chrono::milliseconds kConnectLimit{60'000};

struct Options {
  Protocol protocol = Protocol::kSmtp;
  // SMTP: HOST[:PORT] (port 25 by default; an IPv6 address in brackets when a port follows).
  // LMTP: HOST:PORT, or the /PATH of a UNIX socket.
  std::string server;
  std::vector<std::string> recipients;  // deliverto: one at least; "a@b" or "<a@b>"
  // deliverfrom: the envelope sender, "" or "<>" for none; unset: the message's first
  // Return-Path address, or none when it has none.
  std::optional<std::string> sender;
  std::string helo;  // the name EHLO (LHLO) gives; empty: this host's name
  Security security = Security::kPlain;
  std::string cafile;       // as the POP3 side's: PEM certificates to trust instead of the system's
  std::string fingerprint;  // as the POP3 side's: SHA-256 of the one certificate to accept
  std::string user;         // set: AUTH PLAIN with `password` before the first message
  std::string password;
  std::chrono::milliseconds idle_limit = net::kIdleLimit;   // every wait for the server
  std::chrono::milliseconds connect_limit = kConnectLimit;  // the look-up and the connection
};

// Where opening the session, or a message's transaction, stopped.
enum class Step {
  kSettings,
  kResolve,
  kConnect,
  kGreeting,
  kHello,
  kStartTls,
  kAuth,  // Open
  kReset,
  kSender,
  kRecipient,
  kData,
  kMessage  // EndMessage
};

// Why a session could not be opened, or a message was not delivered: the server's reply when it
// gave one, and always a sentence of Nimbel's own.
struct Failure {
  Step step = Step::kSettings;
  int code = 0;        // the reply's code; 0 when no reply decided
  std::string reply;   // the reply's last line as received (not yet sanitised); "" for none
  std::string reason;  // one sentence, ending in "."
  net::TlsResult tls = net::TlsResult::kOk;  // kStartTls: how the handshake ended
};

// One connection to the mail server for all messages of a run.
struct Session {
  Options options;
  net::Connection connection;
  net::LineBuffer line;
  Extensions extensions;
  TextState text;            // the message being received
  std::string message;       // its SMTP form so far, without the final "."
  bool reset_first = false;  // a transaction failed: RSET goes before the next
  bool abandoned = false;    // the connection was dropped in DATA: no QUIT
};

// Resolves and connects (or, for LMTP, opens the UNIX socket), reads the 220 greeting, sends
// EHLO (LHLO), then with kStartTls STARTTLS, the verified handshake and EHLO again, then AUTH
// PLAIN when a user is set. The session, or why not (nothing has been delivered then).
[[nodiscard]] std::variant<Session, Failure> Open(const Options& options);

// Starts the next message; what an earlier one left behind is dropped.
void BeginMessage(Session& s);
// Takes the next bytes of the message exactly as the POP3 server sent them: dot-stuffed lines
// with their line ends, through the "." line, in pieces of any size. Sends nothing yet.
void Write(Session& s, std::string_view text);

enum class Verdict {
  kDelivered,   // every reply after the "." was positive: the server has taken the message
  kRefused,     // refused, by a reply (code) or by Nimbel itself (code 0): not delivered
  kNotSent,     // the connection ended, or the server fell silent, before the "." went out
  kLost,        // the connection ended after the "." before every reply: it may have arrived
  kIncomplete,  // the text never reached its "." line: nothing was sent
};

struct MessageResult {
  Verdict verdict = Verdict::kIncomplete;
  Failure failure;                    // unless delivered: the reply and the reason
  std::vector<std::string> accepted;  // LMTP: the recipients that took it although it failed
  std::uint64_t octets = 0;           // the size of the message as it went out
};

// Sends the message (MAIL FROM, RCPT TO each, DATA: as one group when the server pipelines),
// its text and the "."; then reads the reply (LMTP: one for each recipient). The message is
// delivered only when every reply after the "." is positive. After a failure, the next
// message begins with RSET; after kNotSent or kLost the connection is gone.
[[nodiscard]] MessageResult EndMessage(Session& s);

// QUIT (its reply awaited within the idle limit), and the connection closed. Never fails:
// whatever was delivered stays delivered.
void Close(Session& s);

}  // namespace nimbel::smtp
