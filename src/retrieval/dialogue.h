// Inside the session: the record of one run of the dialogue, and the screen and command
// helpers that its steps share.
#pragma once

#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "retrieval/delivery.h"
#include "retrieval/mailbox.h"
#include "retrieval/pipeline.h"
#include "retrieval/session.h"

namespace nimbel::retrieval {

// What one run of the dialogue holds beside the session record.
struct Dialogue {
  Session& session;
  net::Connection connection;
  net::LineBuffer line{};  // the last reply, or the last message line
  Mailbox mailbox{};
  std::optional<runtime::Failure> failure{};  // a file beside the mailbox failed: for the report
  Delivery delivery{};
  Outcome outcome = Outcome::kDelivered;  // the first failure's step, or how it went
  bool pipelining = false;               // the server listed PIPELINING (asked only when set up to)
  std::optional<Pipeline> pipeline{};    // the message loop's commands, queued ahead
  std::deque<std::string> sent_ahead{};  // the login's commands sent at once, replies not read
};

// How a command went: +OK, any other reply (or none, the connection closed), or not sent at
// all because the mailbox file failed first (or the commands queued ahead were not this one).
enum class Answer { kOk, kRefused, kStopped };

// Where the cursor stands when a failure text is due: a line end comes first in mid-line.
enum class Cursor { kMidLine, kLineStart };

void Show(Session& s, std::string_view markup);
void ShowAt(Session& s, int column, int row, std::string_view markup);
void ShowLines(Session& s, std::initializer_list<std::string_view> lines);
// A failure's headline, an empty line, and the lines that explain it.
void Explain(Session& s, std::string_view headline, std::initializer_list<std::string_view> why);

// Keeps the first failure's step for the outcome and logs it with the last reply's text
// (`why`, when given, instead).
void NoteFailure(Dialogue& d, Outcome step, std::string_view why = {});

// Sends one command once everything received so far is in the file, and reads its reply into
// `d.line`. The screen is brought up to date while the server works on the command.
[[nodiscard]] Answer Command(Dialogue& d, std::string_view command);

// The TLS handshake, its failure texts shown on the screen; there is no fall-back.
[[nodiscard]] bool SecureConnection(Dialogue& d, Cursor cursor);
// The greeting, STLS when asked for, USER and PASS: true when logged in.
[[nodiscard]] bool LogIn(Dialogue& d);
// STAT, then every message (RETR, DELE when asked for) and QUIT. The mailbox file is created
// or emptied once RETR 1 is answered "+OK". Stops at once, without a further command, when
// the mailbox file fails (its status says so).
void CountAndRetrieve(Dialogue& d);

}  // namespace nimbel::retrieval
