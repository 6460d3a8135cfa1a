// A small real POP3 server for tests: one session served from a mailbox held in memory.
#include "support/mailbox_server.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "support/pop3_text.h"

namespace nimbel::test {
namespace {

// The size of a message as it goes on the wire with CR LF line ends, before byte-stuffing.
std::size_t Octets(std::string_view message) {
  std::size_t octets = 0;
  // The 2 is the CR LF of each line, whichever line end the stored text has: lines of 2 and 3
  // characters make (2 + 2) + (3 + 2) = 9 octets.
  for (std::string_view line : MessageLines(message)) octets += line.size() + 2;
  return octets;
}

// The state of one session. `deleted` runs parallel to mailbox.messages, index for index, so the
// messages must not be added to or removed while commands are still being answered. A deletion is
// only a mark here until QUIT.
struct Pop3State {
  Mailbox& mailbox;
  std::vector<bool> deleted;
  std::optional<std::string> user;  // the name given by USER, awaiting PASS
  bool authorized = false;
  bool quit = false;
};

std::string Ok(std::string_view text) {
  return (text.empty() ? "+OK" : "+OK " + std::string(text)) + "\r\n";
}
std::string Err(std::string_view text) { return "-ERR " + std::string(text) + "\r\n"; }

// The 0-based index of the live message `argument` names, if any.
std::optional<std::size_t> MessageIndex(const Pop3State& state, std::string_view argument) {
  // At most nine digits, so the number fits an unsigned long of any size and std::stoul cannot
  // throw for range.
  if (argument.empty() || argument.size() > 9) return std::nullopt;
  // std::stoul alone would accept leading blanks, a sign or trailing text, such as "+1" or "1x".
  if (!std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::size_t number = std::stoul(std::string(argument));
  // Zero is ruled out first, because number - 1 would wrap round to a huge index. A message marked
  // deleted counts as missing, so a second DELE of it fails.
  if (number == 0 || number > state.deleted.size() || state.deleted[number - 1])
    return std::nullopt;
  return number - 1;
}

std::string StatReply(const Pop3State& state) {
  std::size_t count = 0, octets = 0;
  for (std::size_t i = 0; i < state.deleted.size(); ++i) {
    if (state.deleted[i]) continue;
    ++count;
    octets += Octets(state.mailbox.messages[i]);
  }
  return Ok(std::to_string(count) + " " + std::to_string(octets));
}

std::string ListReply(const Pop3State& state, std::string_view argument) {
  auto entry = [&](std::size_t i) {
    return std::to_string(i + 1) + " " + std::to_string(Octets(state.mailbox.messages[i]));
  };
  if (!argument.empty()) {
    const auto index = MessageIndex(state, argument);
    return index ? Ok(entry(*index)) : Err("no such message");
  }
  // The listing's first line is the STAT reply. Deleted messages are left out but the others keep
  // their numbers: with the first of two deleted, the count is 1 and the single entry starts with
  // "2".
  std::string reply = StatReply(state);
  for (std::size_t i = 0; i < state.deleted.size(); ++i) {
    if (!state.deleted[i]) reply += entry(i) + "\r\n";
  }
  return reply + ".\r\n";
}

std::string RetrReply(const Pop3State& state, std::string_view argument) {
  const auto index = MessageIndex(state, argument);
  if (!index) return Err("no such message");
  const std::string& message = state.mailbox.messages[*index];
  // The size announced is the one from before byte-stuffing, so a message with lines that begin
  // with a dot takes more bytes on the wire than this.
  std::string reply = Ok(std::to_string(Octets(message)) + " octets");
  return reply + ServedMessage(message);
}

std::string DeleReply(Pop3State& state, std::string_view argument) {
  const auto index = MessageIndex(state, argument);
  if (!index) return Err("no such message");
  state.deleted[*index] = true;
  return Ok("message " + std::string(argument) + " deleted");
}

std::string AuthorizationReply(Pop3State& state, std::string_view keyword,
                               std::string_view argument) {
  if (keyword == "USER" && !argument.empty()) {
    state.user = std::string(argument);
    return Ok("send PASS");
  }
  if (keyword != "PASS") return Err(keyword == "USER" ? "no user name" : "log in first");
  // Without a preceding USER, state.user is empty and equals no string, not even an empty account
  // name, so PASS alone fails.
  const bool good = state.user == state.mailbox.user && argument == state.mailbox.password;
  // Each PASS uses up the name, so after a failed login the client has to send USER again.
  state.user.reset();
  state.authorized = good;
  return good ? Ok("logged in") : Err("invalid user name or password");
}

std::string TransactionReply(Pop3State& state, std::string_view keyword,
                             std::string_view argument) {
  if (keyword == "STAT") return StatReply(state);
  if (keyword == "LIST") return ListReply(state, argument);
  if (keyword == "RETR") return RetrReply(state, argument);
  if (keyword == "DELE") return DeleReply(state, argument);
  if (keyword == "NOOP") return Ok("");
  if (keyword == "RSET") {
    std::fill(state.deleted.begin(), state.deleted.end(), false);
    return Ok("reset");
  }
  return Err(keyword == "USER" || keyword == "PASS" ? "already logged in" : "unknown command");
}

// Moves the kept messages, in their order, into a new list that replaces the old one. Afterwards
// state.deleted no longer matches the mailbox, so this may run only as the session's last step.
void CommitDeletions(Pop3State& state) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < state.deleted.size(); ++i) {
    if (!state.deleted[i]) kept.push_back(std::move(state.mailbox.messages[i]));
  }
  state.mailbox.messages = std::move(kept);
}

std::string Answer(Pop3State& state, std::string_view line) {
  // Splits at the first space only, so an argument such as a password may itself contain spaces.
  // Without a space the whole line is the keyword.
  const std::size_t space = line.find(' ');
  std::string keyword(line.substr(0, space));
  // Only the keyword is put in upper case; the argument keeps its case for the comparison with the
  // user name and password.
  for (char& c : keyword) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (keyword == "CAPA") return "+OK capability list follows\r\nUSER\r\n.\r\n";
  if (keyword == "QUIT") {
    state.quit = true;
    // A QUIT before login has no marks to apply and leaves the mailbox as it was.
    if (state.authorized) CommitDeletions(state);
    return Ok("bye");
  }
  if (!state.authorized) return AuthorizationReply(state, keyword, argument);
  return TransactionReply(state, keyword, argument);
}

}  // namespace

bool ServeMailboxOn(LineReader& reader, Mailbox& mailbox, const CommandSink& record,
                    Millis read_limit) {
  // One mark for each message present now, which fixes the message numbers for the whole session.
  Pop3State state{mailbox, std::vector<bool>(mailbox.messages.size(), false), std::nullopt, false,
                  false};
  if (!SendWithin(reader.fd, Ok("Nimbel test POP3 server ready"), read_limit, reader.stop_fd))
    return false;
  std::string line;
  // The deadline is made anew for each line, so `read_limit` bounds a single wait and not the
  // length of the session.
  while (ReadLine(reader, DeadlineAfter(read_limit), line) == ReadStatus::kLine) {
    record(line);
    // Answer has done its work before the reply goes out, so at QUIT the deletions are in
    // `mailbox` even when sending the farewell fails and the result is false.
    if (!SendWithin(reader.fd, Answer(state, line), read_limit, reader.stop_fd)) return false;
    if (state.quit) return true;
  }
  return false;
}

void ServeMailboxSession(int connection, Mailbox& mailbox, const CommandSink& record,
                         Millis read_limit, int stop_fd) {
  LineReader reader;
  reader.fd = connection;
  reader.stop_fd = stop_fd;
  ServeMailboxOn(reader, mailbox, record, read_limit);
}

}  // namespace nimbel::test
