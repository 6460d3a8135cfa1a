// The progress screen's texts, each where its step stands.
#include "present/progress_screen.h"

#include "console/pipe.h"
#include "present/screen.h"
#include "present/server_words.h"
#include "text/text.h"

namespace nimbel::present {
namespace {

using retrieval::Fault;
using retrieval::Step;

// A bar and two digits set a colour, so "|151.0" is colour 15 followed by the text "1.0".
constexpr std::string_view kBanner = "|12N|04im|12B|04el  |07ver: |151.0 |07by: |15Tamsworth";
constexpr std::string_view kAccepted = "|15A|07ccepted!";
constexpr std::string_view kServerError = "|07This is caused by a server error";
constexpr std::string_view kSaidMarkup = "|07The server said: ";
// Leaves out the colour code: 20 characters less the 3 of "|07". ShowServerWords() takes this off
// the row's width, so a change of the text must change it too.
constexpr std::size_t kSaidWidth = 17;  // the visible length of kSaidMarkup

}  // namespace

ProgressScreen::ProgressScreen(console::Console& console, std::string_view popserver)
    : console_(console), popserver_(popserver) {}

void ProgressScreen::Show(std::string_view markup) { console::PipeWriteLn(console_, markup); }

void ProgressScreen::ShowAt(int column, int row, std::string_view markup) {
  console_.MoveCursor(column, row);
  Show(markup);
  mid_line_ = false;
}

// Leaves the cursor after the text, without a line end, so that ShowAt() can put the result on the
// same row. mid_line_ records this for a failure that has to close the line first.
void ProgressScreen::StartStep(int row, std::string_view markup) {
  console_.MoveCursor(kStepColumn, row);
  console::PipeWrite(console_, markup);
  mid_line_ = true;
}

// Ends the line even if it is closed already; a caller that wants no blank row then must test
// mid_line_ first.
void ProgressScreen::EndLine() {
  console_.WriteLineEnd();
  mid_line_ = false;
}

void ProgressScreen::Explain(std::string_view headline,
                             std::initializer_list<std::string_view> why) {
  Show(headline);
  console_.WriteLineEnd();
  for (const auto line : why) Show(line);
}

// Prints nothing, not even the prefix, when no words are left, so callers need not check for an
// empty reply.
void ProgressScreen::ShowServerWords(std::string_view reply) {
  // One column short of the width, so the line does not wrap onto the next row by itself.
  const std::string words = ServerWords(reply, {}, kScreenWidth - 1 - kSaidWidth);
  if (words.empty()) return;
  console::PipeWrite(console_, kSaidMarkup);
  console_.Write(words);  // literally: a "|" in it is no colour code
  console_.WriteLineEnd();
}

// A response code in the reply tells the cause, so its text replaces the guesses in `why`; the
// reply itself follows in both cases. The step's line is still open and must be ended first.
void ProgressScreen::ExplainLoginRefusal(std::string_view reply, std::string_view headline,
                                         std::initializer_list<std::string_view> why) {
  const ResponseCode code = ResponseCodeOf(reply);
  EndLine();
  if (code == ResponseCode::kNone) {
    Explain(headline, why);
  } else {
    Explain(headline, {ResponseCodeText(code)});
  }
  ShowServerWords(reply);
}

void ProgressScreen::Begun(Step step) {
  switch (step) {
    case Step::kResolve:
      console_.ClearScreen();
      Show(kBanner);
      console_.WriteLineEnd();
      Show("|12A|04ttempting |12t|04o |12r|04esolve |09pop3 |12h|04ost|07...");
      // Flushed at once: looking the name up may take long, and text still in the buffer would not
      // be seen meanwhile.
      console_.Flush();
      return;
    // Clears the resolve text away and draws the banner anew. The name goes through Write(), so a
    // "|" in it is no colour code; the line stays open for "Connected!".
    case Step::kConnect:
      console_.ClearScreen();
      Show(kBanner);
      StartStep(kConnectRow, "|15C|07onnecting to |11");
      console_.Write(popserver_);
      console::PipeWrite(console_, "...");
      console_.Flush();
      return;
    case Step::kUser:
      return StartStep(kUserRow, "|15S|07ending username|11... ");
    case Step::kPass:
      return StartStep(kPasswordRow, "|15S|07ending password|11... ");
    // A login by AUTH borrows the row of the user name, and Succeeded() answers there too.
    case Step::kAuth:
      return StartStep(kUserRow, "|15L|07ogging in|11... ");
    case Step::kCount:
      return StartStep(kCountRow, "|15C|07hecking for mail|11... ");
    default:
      return;
  }
}

void ProgressScreen::Succeeded(Step step) {
  switch (step) {
    // Shown for the greeting, not for kConnect: an open connection counts only once the server has
    // spoken.
    case Step::kGreeting:
      return ShowAt(kResultColumn, kConnectRow, "|15C|07onnected!");
    case Step::kUser:
    case Step::kAuth:
      return ShowAt(kResultColumn, kUserRow, kAccepted);
    case Step::kPass:
      return ShowAt(kResultColumn, kPasswordRow, kAccepted);
    default:
      return;
  }
}

void ProgressScreen::Counted(const retrieval::Count& count) {
  // Kept for a failing QUIT, which clears the screen only if there was mail.
  no_mail_ = count.none();
  if (no_mail_) return ShowAt(kResultColumn, kCountRow, "|15NO n|07ew mail!");
  ShowAt(kResultColumn, kCountRow, "|14" + std::string(count.shown) + " |15N|07ew messages!");
}

void ProgressScreen::Noticed(retrieval::Notice notice, std::string_view subject) {
  if (notice != retrieval::Notice::kOtherAccount) return;
  ShowAt(1, kMessageRow + 2, "|14" + std::string(subject) + " |07is another account's: not used.");
}

// Each message overwrites the last at the same place; the row is not wiped first, which relies on
// the numbers not getting shorter.
void ProgressScreen::MessageBegun(std::int32_t number) {
  console_.MoveCursor(kResultColumn, kMessageRow);
  console::PipeWrite(console_, "|15G|07etting Message |11 ");
  console_.Write(text::NumberToText(number));
  console_.WriteLineEnd();
}

void ProgressScreen::Waiting() { console_.Flush(); }

void ProgressScreen::Failed(const retrieval::Failure& f) {
  // These three mean a command got no "+OK", and the text depends on which command it was; for the
  // rest the fault itself picks the text.
  if (f.fault == Fault::kRefused || f.fault == Fault::kClosed || f.fault == Fault::kSilent) {
    return ShowRefusal(f);
  }
  ShowOtherFailure(f);
}

// A command answered other than "+OK", or not at all.
void ProgressScreen::ShowRefusal(const retrieval::Failure& f) {
  switch (f.step) {
    case Step::kGreeting:
      return;  // the login's own step says no
    case Step::kStls:
      // After "Connected!" the line is already closed, and an unconditional end would add a blank
      // row.
      if (mid_line_) EndLine();
      Show("|15Can |12NOT |15connect securely.");
      return Show("|07The server refused to start TLS (STLS).");
    case Step::kUser:
      return ExplainLoginRefusal(f.reply, "|12BAD |15username.",
                                 {"|07This is caused by mistyping your name.  Or",
                                  "not having an account on the POP3 server in question"});
    case Step::kPass:
      return ExplainLoginRefusal(f.reply, "|12BAD |15Password.",
                                 {"|07This is caused by mistyping your password."});
    case Step::kAuth:
      return ExplainLoginRefusal(f.reply, "|12BAD |15login.",
                                 {"|07This is caused by a wrong password or token."});
    // A refused count is shown as no new mail, with the server's words below; no_mail_ is set as
    // Counted() would have done, since a failing QUIT still looks at it.
    case Step::kCount:
      no_mail_ = true;
      ShowAt(kResultColumn, kCountRow, "|15NO n|07ew mail!");
      return ShowServerWords(f.reply);
    case Step::kListIds:
      EndLine();
      return Explain("|15Can |12NOT |15tell new mail.",
                     {"|07The server cannot tell which messages are new;", "|07set onlynew no."});
    case Step::kRetrieve:
      console_.ClearScreen();
      Explain("|15Message doesn't exist.", {kServerError});
      return ShowServerWords(f.reply);
    case Step::kDelete:
      EndLine();
      Explain("|15Problem deleting message.", {kServerError});
      return ShowServerWords(f.reply);
    case Step::kLogOff:
      // With no mail the screen stays, so that "NO new mail!" can still be read above this text.
      if (!no_mail_) console_.ClearScreen();
      Explain("|15Unable to logoff server.", {"|07This is one of those errors that doesn't",
                                              "mean much.  You can safly ignore it. ;) "});
      return ShowServerWords(f.reply);
    default:
      return;
  }
}

// Every failure that is not a refused command.
void ProgressScreen::ShowOtherFailure(const retrieval::Failure& f) {
  const std::string detail = "|07" + std::string(f.detail);
  switch (f.fault) {
    case Fault::kNotFound:
      EndLine();
      return Show("|12ERROR! |15Can't resolve pop3 host!");
    case Fault::kNoAnswer:
      EndLine();
      Show("|15Can |12NOT |15connect.");
      Show("|07This error is caused by your POP3 server being down or");
      Show("|07maybe a spelling mistake.  Another reason could be the");
      return Show("|07BBS's internet connection dropped.");
    case Fault::kTls:
      // The handshake can fail with the "Connecting to" line still open (TLS from the start) or
      // after "Connected!" closed it (STLS), hence the test.
      if (mid_line_) EndLine();
      Show("|15Can |12NOT |15connect securely.");
      return Show("|07" + std::string(TlsFailureWords(f.tls)));
    case Fault::kBadState:
      EndLine();
      return Explain("|15Can |12NOT |15use " + std::string(f.subject) + ".",
                     {detail, "|07Mend or remove it; without it every message is new again."});
    case Fault::kBadListing:
      EndLine();
      return Explain("|15Bad |12UIDL |15reply.", {detail, kServerError});
    case Fault::kCommand:
      EndLine();
      // The list holds views of strings built right here; they live until the call ends, long
      // enough for Explain(), which does not keep them.
      return Explain(
          "|15Delivery command failed on message |11" + text::NumberToText(f.message) + "|15.",
          {detail + ".", "|07Nothing was deleted on the server."});
    case Fault::kMailServer:
    case Fault::kMailServerLost:
      return ShowMailServerFailure(f);
    // No command was refused, so no reply is shown: subject is what the login needed and detail is
    // what the server offers instead.
    case Fault::kNotOffered:
      EndLine();
      return Explain("|12BAD |15login.",
                     {"|07The server does not offer " + std::string(f.subject) + ".",
                      "|07It offers: " + std::string(f.detail) + "."});
    default:
      return;  // no count, a message cut short, a file's failure: nothing to add here
  }
}

// A line of text that is not ours (a reply, an address), in grey, literally and on one row.
void ProgressScreen::ShowPlain(std::string_view text) {
  console::PipeWrite(console_, "|07");
  console_.Write(PrintableText(text, kScreenWidth - 1));
  console_.WriteLineEnd();
}

// The mail server did not take a message: its reply, or Nimbel's reason when it gave none.
void ProgressScreen::ShowMailServerFailure(const retrieval::Failure& f) {
  EndLine();
  Show("|15Delivery to the mail server failed on message |11" + text::NumberToText(f.message) +
       "|15.");
  console_.WriteLineEnd();
  // The reply wins over Nimbel's own reason. Either goes through ShowPlain(), where a "|" stays a
  // plain character and the text is cut to one row.
  ShowPlain(f.reply.empty() ? f.detail : f.reply);
  if (f.tls != net::TlsResult::kOk) Show("|07" + std::string(TlsFailureWords(f.tls)));
  // The outcome is unknown: if the message was taken, it still stays undeleted on the POP3 server,
  // and a later run may deliver it once more.
  if (f.fault == Fault::kMailServerLost) {
    Show("|07The mail server may have taken it: it may arrive twice.");
  }
  if (!f.subject.empty()) ShowPlain("Delivered for: " + std::string(f.subject) + ".");
  Show("|07Nothing was deleted on the server.");
}

}  // namespace nimbel::present
