// The POP3 dialogue from socket start-up to log-off, with its progress and failure screen.
#include "retrieval/session.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "console/pipe.h"
#include "net/connect.h"
#include "net/resolve.h"
#include "net/tls.h"
#include "retrieval/mailbox.h"
#include "retrieval/reply.h"
#include "text/strings.h"
#include "text/text.h"

namespace nimbel::retrieval {
namespace {

constexpr std::string_view kBanner = "|12N|04im|12B|04el  |07ver: |151.0 |07by: |15Tamsworth";

// What one run of the dialogue holds beside the session record.
struct Dialogue {
  Session& session;
  net::Connection connection;
  net::LineBuffer line;
  bool closed = false;
  Mailbox mailbox;
};

void Show(Session& s, std::string_view markup) { console::PipeWriteLn(s.console, markup); }

void ShowAt(Session& s, int column, int row, std::string_view markup) {
  s.console.MoveCursor(column, row);
  console::PipeWriteLn(s.console, markup);
}

void ShowLines(Session& s, std::initializer_list<std::string_view> lines) {
  for (const auto line : lines) Show(s, line);
}

// A failure's headline, an empty line, and the lines that explain it.
void Explain(Session& s, std::string_view headline, std::initializer_list<std::string_view> why) {
  Show(s, headline);
  s.console.WriteLineEnd();
  ShowLines(s, why);
}

void ShowLogOffFailure(Session& s) {
  Explain(
      s, "|15Unable to logoff server.",
      {"|07This is one of those errors that doesn't", "mean much.  You can safly ignore it. ;) "});
}

// Sends one command once everything received so far is in the file, and reads its reply. The
// screen is brought up to date while the server works on the command.
bool Command(Dialogue& d, std::string_view command) {
  FlushMailbox(d.mailbox);
  std::string text(command);
  text += "\r\n";
  net::SendText(d.connection, text);
  d.session.console.Flush();
  return ReadReply(d.connection, d.line, d.closed) == "+OK";
}

[[nodiscard]] bool Resolve(Session& s, net::AddressList& addresses) {
  s.console.ClearScreen();
  Show(s, kBanner);
  s.console.WriteLineEnd();
  Show(s, "|12A|04ttempting |12t|04o |12r|04esolve |09pop3 |12h|04ost|07...");
  s.console.Flush();
  if (net::ResolveHost(s.settings.popserver, addresses, std::chrono::seconds(s.connect_limit)))
    return true;
  s.console.WriteLineEnd();
  Show(s, "|12ERROR! |15Can't resolve pop3 host!");
  return false;
}

[[nodiscard]] bool Connect(Session& s, const net::AddressList& addresses, net::Fd& sock) {
  s.console.ClearScreen();
  Show(s, kBanner);
  s.console.MoveCursor(10, 10);
  console::PipeWrite(s.console, "|15C|07onnecting to |11");
  s.console.Write(s.settings.popserver);
  console::PipeWrite(s.console, "...");
  s.console.Flush();
  sock = net::ConnectFirst(addresses, PortOf(s.settings), std::chrono::seconds(s.connect_limit));
  if (sock.valid()) return true;
  s.console.WriteLineEnd();
  ShowLines(
      s, {"|15Can |12NOT |15connect.", "|07This error is caused by your POP3 server being down or",
          "|07maybe a spelling mistake.  Another reason could be the",
          "|07BBS's internet connection dropped."});
  return false;
}

// The operator's one line on why a handshake failed.
std::string_view TlsFailureText(net::TlsResult result) {
  switch (result) {
    case net::TlsResult::kWrongName:
      return "|07The server's certificate is not for this host name.";
    case net::TlsResult::kFingerprintMismatch:
      return "|07The server's certificate does not match the fingerprint.";
    case net::TlsResult::kUntrusted:
      return "|07The server's certificate could not be verified.";
    default:
      return "|07The secure handshake with the server failed.";
  }
}

// The handshake, with its failure texts on the row below the cursor's; there is no fall-back.
[[nodiscard]] bool SecureConnection(Dialogue& d, bool end_line) {
  const Settings& st = d.session.settings;
  d.session.console.Flush();
  const auto result = net::StartTls(d.connection, {st.popserver, st.cafile, st.fingerprint});
  if (result == net::TlsResult::kOk) return true;
  if (end_line) d.session.console.WriteLineEnd();
  ShowLines(d.session, {"|15Can |12NOT |15connect securely.", TlsFailureText(result)});
  return false;
}

// STLS after the greeting; anything the server sent past its reply makes the handshake fail.
[[nodiscard]] bool UpgradeToTls(Dialogue& d, bool greeted) {
  if (Command(d, "STLS")) return SecureConnection(d, !greeted);
  if (!greeted) d.session.console.WriteLineEnd();
  ShowLines(d.session,
            {"|15Can |12NOT |15connect securely.", "|07The server refused to start TLS (STLS)."});
  return false;
}

[[nodiscard]] bool LogIn(Dialogue& d) {
  Session& s = d.session;
  s.console.Flush();
  const bool greeted = ReadReply(d.connection, d.line, d.closed) == "+OK";
  if (greeted) ShowAt(s, 50, 10, "|15C|07onnected!");
  if (s.settings.tls == TlsMode::kStartTls && !UpgradeToTls(d, greeted)) return false;
  s.console.MoveCursor(10, 11);
  console::PipeWrite(s.console, "|15S|07ending username|11... ");
  if (!Command(d, "USER " + s.settings.logon)) {
    s.console.WriteLineEnd();
    Explain(s, "|12BAD |15username.",
            {"|07This is caused by mistyping your name.  Or",
             "not having an account on the POP3 server in question"});
    return false;
  }
  ShowAt(s, 50, 11, "|15A|07ccepted!");
  s.console.MoveCursor(10, 12);
  console::PipeWrite(s.console, "|15S|07ending password|11... ");
  if (!Command(d, "PASS " + s.settings.password)) {
    s.console.WriteLineEnd();
    Explain(s, "|12BAD |15Password.", {"|07This is caused by mistyping your password."});
    return false;
  }
  ShowAt(s, 50, 12, "|15A|07ccepted!");
  return true;
}

// The second blank-separated word of the STAT reply, as the server wrote it.
std::string CountWord(const net::LineBuffer& line) {
  std::string count_text = text::CutText(std::string_view(line.data.data()));
  (void)text::TakeToken(' ', count_text);
  return text::TakeToken(' ', count_text);
}

// The whole lines at the front of `data` that end in CR LF within the line limit, through the
// first "." line. The line reader would deliver each of them whole, and each is written as its
// bytes and CR LF, that is exactly as it stands in `data`.
struct LineRun {
  std::size_t length = 0;
  bool ends_message = false;  // the run's last line is "."
};

LineRun LinesAsReceived(std::span<const char> data) {
  LineRun run;
  while (run.length < data.size()) {
    const auto rest = data.subspan(run.length);
    const auto view = rest.first(std::min(rest.size(), net::kLineBufferSize - 1));
    const void* lf = std::memchr(view.data(), '\n', view.size());
    if (lf == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - view.data());
    if (end == 0 || view[end - 1] != '\r') break;
    run.length += end + 1;
    if (end == 2 && view[0] == '.') {
      run.ends_message = true;
      break;
    }
  }
  return run;
}

// Writes the run of lines that stand in the buffer as they are to be written, in one piece.
// True when it ended the message.
bool TakeLinesAsReceived(Dialogue& d) {
  const auto data = net::Buffered(d.connection);
  const LineRun run = LinesAsReceived(data);
  AppendLine(d.mailbox, std::string_view(data.data(), run.length), false);
  net::Consume(d.connection, run.length);
  return run.ends_message;
}

// Takes one message's text into the mailbox, up to its "." line or the connection's end.
void ReceiveMessage(Dialogue& d) {
  bool continuing = false;  // the last piece delivered had no line end yet
  for (;;) {
    // The line reader takes what the run leaves: other line ends, pieces, a late LF.
    if (!continuing && !d.connection.skip_lf && TakeLinesAsReceived(d)) return;
    if (net::ReceiveLine(d.connection, d.line, d.closed)) {
      AppendLine(d.mailbox, d.line.text(), !d.line.continues);
      const bool whole = !continuing && !d.line.continues;
      continuing = d.line.continues;
      if (whole && d.line.text() == ".") return;
      continue;
    }
    if (d.closed) return;
    FlushMailbox(d.mailbox);
    d.session.console.Flush();
    (void)net::WaitReadable(d.connection);  // a silent server marks the connection closed
  }
}

[[nodiscard]] bool RetrieveAll(Dialogue& d) {
  Session& s = d.session;
  for (std::int32_t n = 1; n <= s.last_count; ++n) {
    const std::string number = console::NumberToText(n);
    s.console.MoveCursor(50, 14);
    console::PipeWrite(s.console, "|15G|07etting Message |11 ");
    s.console.Write(number);
    s.console.WriteLineEnd();
    if (!Command(d, "RETR " + number)) {
      s.console.ClearScreen();
      Explain(s, "|15Message doesn't exist.", {"|07This is caused by a server error"});
      return false;
    }
    ReceiveMessage(d);
    if (s.settings.deleteafter && !Command(d, "DELE " + number)) {
      s.console.WriteLineEnd();
      Explain(s, "|15Problem deleting message.", {"|07This is caused by a server error"});
      return false;
    }
    if (n == INT32_MAX) break;
  }
  return true;
}

void LogOff(Dialogue& d) {
  // The server deletes at QUIT: what it deletes must be on the disk first.
  if (d.session.settings.deleteafter) SyncMailbox(d.mailbox);
  if (Command(d, "QUIT")) {
    CloseMailbox(d.mailbox);
    return;
  }
  d.session.console.ClearScreen();
  ShowLogOffFailure(d.session);
}

void CountAndRetrieve(Dialogue& d) {
  Session& s = d.session;
  s.console.MoveCursor(10, 13);
  console::PipeWrite(s.console, "|15C|07hecking for mail|11... ");
  (void)Command(d, "STAT");
  const std::string count_text = CountWord(d.line);
  const std::int32_t count = text::TextToNumber(count_text).value;
  if (count == 0) {
    s.last_count = 0;
    ShowAt(s, 50, 13, "|15NO n|07ew mail!");
    if (!Command(d, "QUIT")) ShowLogOffFailure(s);
    return;
  }
  if (count <= s.last_count) return;
  s.last_count = count;
  ShowAt(s, 50, 13, "|14" + count_text + " |15N|07ew messages!");
  CreateMailbox(d.mailbox, s.settings.thefile);
  if (RetrieveAll(d)) LogOff(d);
}

}  // namespace

void RunSession(Session& session) {
  net::AddressList addresses;
  if (!Resolve(session, addresses)) return;
  net::Fd sock;
  if (!Connect(session, addresses, sock)) return;
  Dialogue dialogue{
      session, net::MakeConnection(std::move(sock), session.idle_limit), {}, false, {}};
  if (session.settings.tls == TlsMode::kImplicit && !SecureConnection(dialogue, true)) return;
  if (LogIn(dialogue)) CountAndRetrieve(dialogue);
}

}  // namespace nimbel::retrieval
