// The SMTP and LMTP dialogue against a scripted server on loopback: the envelope, pipelining,
// the extensions, and every way a message can fail to be delivered.
#include "smtp/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "smtp/fake_server.h"
#include "smtp/handoff.h"
#include "smtp/options.h"
#include "smtp/plain.h"
#include "support/pop3_text.h"

namespace nimbel::smtp {
namespace {

// A table case's name as its test's name.
template <class T>
std::string CaseName(const testing::TestParamInfo<T>& info) {
  // GoogleTest accepts only letters, digits and underscores here and wants each name once per
  // suite, so a new table entry must keep to that.
  return info.param.name;
}

using namespace std::chrono_literals;
using test::FakeSmtpServer;
using test::SmtpScript;

// 37 bytes with the line ends counted (16 + 13 + 2 + 6), the number the SIZE=37 expectation below
// relies on; changing the text means changing that too.
const std::string kMessage = "From: a@b.test\r\nSubject: hi\r\n\r\nbody\r\n";

// The server must already be running, since its address is read here. Tests that wait for a
// timeout shorten idle_limit afterwards.
Options OptionsFor(const FakeSmtpServer& server, bool lmtp = false) {
  Options o;
  o.protocol = lmtp ? Protocol::kLmtp : Protocol::kSmtp;
  o.server = server.address();
  o.recipients = {"bbs@fake.test"};
  o.helo = "nimbel.test";
  o.idle_limit = 5s;
  return o;
}

using Handed = test::HandOffResult;

// Runs one whole session for all the messages. A failure of a single message shows in its entry of
// `results`, while `failure` stays empty.
Handed Deliver(const Options& options, const std::vector<std::string>& messages) {
  return test::HandOff(options, messages);
}

// Both rounds expect the same commands in the same order: pipelining may change when commands are
// sent, not which. No RSET stands between two messages that were both delivered.
TEST(SmtpSession, DeliversWithAndWithoutPipelining) {
  for (const bool pipelining : {true, false}) {
    SmtpScript script;
    script.extensions = {"SIZE 1000", "8BITMIME"};
    if (pipelining) script.extensions.push_back("PIPELINING");
    FakeSmtpServer server(script);
    const Handed run = Deliver(OptionsFor(server), {kMessage, ".dot\r\n.\r\nend"});
    // Finish comes after Deliver has returned, so the record covers the dialogue up to QUIT.
    const auto record = server.Finish();
    // The streamed part is evaluated only when the assertion fails, which is when `failure` holds
    // a value to dereference.
    ASSERT_FALSE(run.failure) << run.failure->reason;
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.results[1].verdict, Verdict::kDelivered);
    EXPECT_EQ(record.pipelined, pipelining);
    // SIZE counts the bytes as sent: the second message grows from 12 to 16 by two stuffed dots
    // and the CRLF added after "end". BODY is absent although 8BITMIME is offered, because both
    // texts are plain ASCII.
    const std::vector<std::string> expected = {"EHLO nimbel.test",
                                               "MAIL FROM:<> SIZE=37",
                                               "RCPT TO:<bbs@fake.test>",
                                               "DATA",
                                               "MAIL FROM:<> SIZE=16",
                                               "RCPT TO:<bbs@fake.test>",
                                               "DATA",
                                               "QUIT"};
    EXPECT_EQ(record.commands, expected);
    ASSERT_EQ(record.messages.size(), 2u);
    EXPECT_EQ(record.messages[0], kMessage);
    // The record keeps the text as it crossed the wire, dots still doubled, so stuffing can be
    // checked here.
    EXPECT_EQ(record.messages[1], "..dot\r\n..\r\nend\r\n");
  }
}

struct EnvelopeCase {
  const char* name;
  // Unset means the sender is taken from the message's Return-Path; a set value wins over that
  // header, even when it is the null sender "<>".
  std::optional<std::string> sender;
  std::string message;
  std::vector<std::string> extensions;
  // The whole MAIL command expected, so a parameter too many fails the case as surely as a missing
  // one.
  std::string mail;
};

class SmtpEnvelope : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(SmtpEnvelope, MailFromFollowsSettingsAndMessage) {
  const EnvelopeCase& c = GetParam();
  SmtpScript script;
  script.extensions = c.extensions;
  FakeSmtpServer server(script);
  Options options = OptionsFor(server);
  options.sender = c.sender;
  const Handed run = Deliver(options, {c.message});
  const auto record = server.Finish();
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0].verdict, Verdict::kDelivered);
  // Guards the index below: command 0 is the greeting EHLO and command 1 is MAIL.
  ASSERT_GE(record.commands.size(), 2u);
  EXPECT_EQ(record.commands[1], c.mail);
}

// A Return-Path counts only in the header, in any letter case and also when folded onto the next
// line. One with a space inside the brackets falls back to "<>", or its "SIZE=1" would be read as
// a parameter of MAIL. Eight-bit text is still delivered without 8BITMIME, just undeclared. In the
// last case SIZE is offered without a limit and still yields SIZE=8: 2 bytes for the empty line, 4
// for "cafe", 2 for its end.
const EnvelopeCase kEnvelopes[] = {
    {"ReturnPath",
     std::nullopt,
     "Return-Path: <list@x.test>\r\n\r\nb\r\n",
     {},
     "MAIL FROM:<list@x.test>"},
    {"FoldedReturnPath",
     std::nullopt,
     "X: 1\r\nreturn-path:\r\n <l@x.test>\r\n\r\nb\r\n",
     {},
     "MAIL FROM:<l@x.test>"},
    {"ReturnPathInBodyCountsNot",
     std::nullopt,
     "X: 1\r\n\r\nReturn-Path: <l@x.test>\r\n",
     {},
     "MAIL FROM:<>"},
    {"InjectionInReturnPath",
     std::nullopt,
     "Return-Path: <a@b SIZE=1>\r\n\r\nb\r\n",
     {},
     "MAIL FROM:<>"},
    {"DeliverfromWins",
     "<op@bbs.test>",
     "Return-Path: <l@x.test>\r\n\r\nb\r\n",
     {},
     "MAIL FROM:<op@bbs.test>"},
    {"NullSenderSet", "<>", "Return-Path: <l@x.test>\r\n\r\nb\r\n", {}, "MAIL FROM:<>"},
    {"EightBitWith8BitMime",
     std::nullopt,
     "\r\ncaf\xc3\xa9\r\n",
     {"8BITMIME"},
     "MAIL FROM:<> BODY=8BITMIME"},
    {"EightBitWithout8BitMime", std::nullopt, "\r\ncaf\xc3\xa9\r\n", {}, "MAIL FROM:<>"},
    {"SevenBitWith8BitMime",
     std::nullopt,
     "\r\ncafe\r\n",
     {"8BITMIME", "SIZE"},
     "MAIL FROM:<> SIZE=8"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SmtpEnvelope, testing::ValuesIn(kEnvelopes),
                         CaseName<SmtpEnvelope::ParamType>);

struct FailureCase {
  const char* name;
  SmtpScript script;
  // Empty stands for kMessage.
  std::string message;
  Verdict verdict;
  Step step;
  // 0 when no reply of the server decided the outcome, as with a timeout, a closed connection or a
  // check made before sending.
  int code;
  // Of a reply with several lines, the last one is expected.
  std::string reply;
  bool data_sent;  // the server received the message's text
  bool quit;       // the session ended with QUIT
};

// Starts from the default script, so a case states only what differs. The parameter is a plain
// function pointer, which a lambda converts to only if it captures nothing.
SmtpScript With(void (*change)(SmtpScript&)) {
  SmtpScript script;
  change(script);
  return script;
}

class SmtpFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SmtpFailure, LeavesTheMessageUndelivered) {
  const FailureCase& c = GetParam();
  FakeSmtpServer server(c.script);
  Options options = OptionsFor(server, c.script.lmtp);
  // The silent case ends only when this limit runs out, so it is kept far below the 5 s bound
  // checked after delivery.
  options.idle_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const Handed run = Deliver(options, {c.message.empty() ? kMessage : c.message});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto record = server.Finish();
  // Even a connection lost after the final dot is reported for the message and not as a failure of
  // the run.
  ASSERT_FALSE(run.failure) << run.failure->reason;
  ASSERT_EQ(run.results.size(), 1u);
  const MessageResult& result = run.results[0];
  EXPECT_EQ(result.verdict, c.verdict);
  EXPECT_EQ(result.failure.step, c.step);
  EXPECT_EQ(result.failure.code, c.code);
  EXPECT_EQ(result.failure.reply, c.reply);
  // A reason is required in the cases with no server reply too, where it is the only explanation
  // left.
  EXPECT_FALSE(result.failure.reason.empty());
  EXPECT_EQ(record.messages.size(), c.data_sent ? 1u : 0u);
  // The emptiness test comes first because back() on an empty vector is undefined.
  EXPECT_EQ(!record.commands.empty() && record.commands.back() == "QUIT", c.quit);
}

// One character over the longest line allowed, 998 without its CRLF. It must stay above kFailures,
// which copies it during initialization: globals of one file are initialized in the order they are
// defined.
const std::string kLongLine(999, 'x');

// kRefused means the message was turned down, by a reply or by the session's own check; kLost
// means the text went out but no answer came, so the server may or may not have it. OverSizeLimit
// is such an own check: 37 bytes against a limit of 20, so no text is sent and the code is 0.
const FailureCase kFailures[] = {
    {"RecipientRefusedMultiLine",
     With([](SmtpScript& s) { s.rcpt = {"550-5.1.1 No such user\r\n550 5.1.1 <bbs@fake.test>"}; }),
     "", Verdict::kRefused, Step::kRecipient, 550, "550 5.1.1 <bbs@fake.test>", false, true},
    {"RecipientRefusedButDataTaken", With([](SmtpScript& s) {
       s.rcpt = {"550 5.1.1 unknown"};
       // The server asks for text although its only recipient was refused. From here it would read
       // QUIT as a line of the message, so the session must end without it.
       s.data = "354 go ahead";
     }),
     "", Verdict::kRefused, Step::kRecipient, 550, "550 5.1.1 unknown", false, false},
    {"SenderRefusedLockStep", With([](SmtpScript& s) {
       // With no extensions offered there is no pipelining, so the refusal of MAIL is read before
       // anything else is sent.
       s.extensions = {};
       s.mail = "421 4.3.0 try later";
     }),
     "", Verdict::kRefused, Step::kSender, 421, "421 4.3.0 try later", false, true},
    {"DataRefused", With([](SmtpScript& s) { s.data = "452 4.3.1 Insufficient storage"; }), "",
     Verdict::kRefused, Step::kData, 452, "452 4.3.1 Insufficient storage", false, true},
    {"RefusedAfterDot", With([](SmtpScript& s) { s.dot = {"554 5.7.1 spam"}; }), "",
     Verdict::kRefused, Step::kMessage, 554, "554 5.7.1 spam", true, true},
    {"ClosedAfterDot", With([](SmtpScript& s) { s.at_dot = test::AtDot::kClose; }), "",
     Verdict::kLost, Step::kMessage, 0, "", true, false},
    {"SilentAfterDot", With([](SmtpScript& s) { s.at_dot = test::AtDot::kSilent; }), "",
     Verdict::kLost, Step::kMessage, 0, "", true, false},
    {"OverSizeLimit", With([](SmtpScript& s) { s.extensions = {"SIZE 20"}; }), "",
     Verdict::kRefused, Step::kMessage, 0, "", false, true},
    {"LineTooLong", SmtpScript{}, "\r\n" + kLongLine + "\r\n", Verdict::kRefused, Step::kMessage, 0,
     "", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SmtpFailure, testing::ValuesIn(kFailures),
                         CaseName<SmtpFailure::ParamType>);

TEST(LmtpSession, NamesTheRecipientsThatAccepted) {
  for (const bool partial : {true, false}) {
    SmtpScript script;
    script.lmtp = true;
    // LMTP answers the final dot once per recipient, in the order of the RCPT commands: the first
    // accepts, the second refuses.
    if (partial) script.dot = {"250 2.0.0 Saved", "452 4.2.2 Quota exceeded"};
    FakeSmtpServer server(script);
    Options options = OptionsFor(server, true);
    // One address is bare and one has its brackets; on the wire both must carry exactly one pair.
    options.recipients = {"bbs@fake.test", "<sysop@fake.test>"};
    const Handed run = Deliver(options, {kMessage});
    const auto record = server.Finish();
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(record.commands.front(), "LHLO nimbel.test");
    EXPECT_EQ(record.commands[2], "RCPT TO:<bbs@fake.test>");
    EXPECT_EQ(record.commands[3], "RCPT TO:<sysop@fake.test>");
    const MessageResult& result = run.results[0];
    // One refusal among the recipients is enough to make the whole message kRefused.
    EXPECT_EQ(result.verdict, partial ? Verdict::kRefused : Verdict::kDelivered);
    // The list is filled only on a mixed outcome, with the address as the options gave it. It is
    // empty when all accepted, so an empty list does not mean that nobody did.
    EXPECT_EQ(result.accepted,
              partial ? std::vector<std::string>{"bbs@fake.test"} : std::vector<std::string>{});
  }
}

TEST(SmtpSession, ResetsAfterARefusalBeforeTheNextMessage) {
  SmtpScript script;
  // A single scripted reply serves the first RCPT only; the second message's recipient is
  // accepted.
  script.rcpt = {"450 4.2.0 busy"};
  FakeSmtpServer server(script);
  auto opened = Open(OptionsFor(server));
  ASSERT_TRUE(std::holds_alternative<Session>(opened));
  Session& s = std::get<Session>(opened);
  // Both messages go through the same session, each as BeginMessage, Write, EndMessage; the
  // verdict is known only from EndMessage.
  for (const Verdict expected : {Verdict::kRefused, Verdict::kDelivered}) {
    BeginMessage(s);
    Write(s, test::ServedMessage(kMessage));
    EXPECT_EQ(EndMessage(s).verdict, expected);
  }
  Close(s);
  const auto record = server.Finish();
  // EHLO, then MAIL, RCPT and DATA of the refused message, RSET, the same three again, and QUIT.
  // RSET clears the first envelope, since a new MAIL is not allowed inside an open transaction.
  ASSERT_EQ(record.commands.size(), 9u);
  EXPECT_EQ(record.commands[4], "RSET");
  EXPECT_EQ(record.messages.size(), 1u);
}

TEST(SmtpSession, CutShortMessageSendsNothing) {
  FakeSmtpServer server(SmtpScript{});
  auto opened = Open(OptionsFor(server));
  ASSERT_TRUE(std::holds_alternative<Session>(opened));
  Session& s = std::get<Session>(opened);
  BeginMessage(s);
  // The text stops without the "." line that ends a POP3 message, which is how EndMessage tells a
  // broken download from a complete one.
  Write(s, "Subject: half\r\n\r\nbo");
  EXPECT_EQ(EndMessage(s).verdict, Verdict::kIncomplete);
  Close(s);
  const auto record = server.Finish();
  // Not even MAIL was sent: the envelope waits until the text is known to be complete, so no half
  // message can reach the server.
  EXPECT_EQ(record.commands, (std::vector<std::string>{"EHLO nimbel.test", "QUIT"}));
}

struct OpenCase {
  const char* name;
  SmtpScript script;
  std::string user;  // set: AUTH PLAIN
  bool starttls;
  Step step;
  // 0 when the step failed without a refusing reply, for example when the extension was not
  // offered.
  int code;
};

class SmtpOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(SmtpOpen, FailsWithTheStepAndReply) {
  const OpenCase& c = GetParam();
  FakeSmtpServer server(c.script);
  Options options = OptionsFor(server);
  options.idle_limit = 300ms;
  options.user = c.user;
  options.password = "secret";
  if (c.starttls) options.security = Security::kStartTls;
  const auto start = std::chrono::steady_clock::now();
  auto opened = Open(options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Open returns either a Session or a Failure; the type must be asserted before std::get, which
  // throws on the other one.
  ASSERT_TRUE(std::holds_alternative<Failure>(opened));
  const Failure& failure = std::get<Failure>(opened);
  EXPECT_EQ(failure.step, c.step);
  EXPECT_EQ(failure.code, c.code);
  EXPECT_FALSE(failure.reason.empty());
}

// Each script breaks one step of opening, and the failure must name that step, not a later one.
const OpenCase kOpens[] = {
    {"GreetingRefused", With([](SmtpScript& s) { s.greeting = "554 5.3.2 not now"; }), "", false,
     Step::kGreeting, 554},
    {"GreetingNotSmtp", With([](SmtpScript& s) { s.greeting = "+OK POP3 ready"; }), "", false,
     Step::kGreeting, 0},
    {"SilentServer", With([](SmtpScript& s) { s.silent = true; }), "", false, Step::kGreeting, 0},
    {"StartTlsNotOffered", SmtpScript{}, "", true, Step::kStartTls, 0},
    {"StartTlsRefused", With([](SmtpScript& s) { s.extensions = {"STARTTLS"}; }), "", true,
     Step::kStartTls, 454},
    {"BytesAfterStartTlsReply", With([](SmtpScript& s) {
       s.extensions = {"STARTTLS"};
       // The extra line arrives in clear text behind the reply. Keeping it would let unencrypted
       // bytes pass for a reply inside TLS, so opening fails although the code itself is 220.
       s.starttls = "220 2.0.0 Ready\r\n250 injected";
     }),
     "", true, Step::kStartTls, 0},
    {"AuthNotOffered", SmtpScript{}, "bbs", false, Step::kAuth, 0},
    {"AuthRefused", With([](SmtpScript& s) {
       s.extensions = {"AUTH LOGIN PLAIN"};
       s.auth = "535 5.7.8 Authentication failed";
     }),
     "bbs", false, Step::kAuth, 535},
};

INSTANTIATE_TEST_SUITE_P(Cases, SmtpOpen, testing::ValuesIn(kOpens), CaseName<SmtpOpen::ParamType>);

TEST(SmtpSession, AuthenticatesWithPlain) {
  SmtpScript script;
  // The older spelling with "=" after AUTH must be understood as well as the one with a space.
  script.extensions = {"AUTH=LOGIN PLAIN"};
  FakeSmtpServer server(script);
  Options options = OptionsFor(server);
  options.user = "bbs";
  options.password = "s3cret";
  const Handed run = Deliver(options, {kMessage});
  const auto record = server.Finish();
  ASSERT_FALSE(run.failure) << run.failure->reason;
  ASSERT_GE(record.commands.size(), 2u);
  // The length 11 (1 + 3 + 1 + 6) is needed because a string built from the bare literal would
  // stop at the leading zero byte.
  EXPECT_EQ(record.commands[1], "AUTH PLAIN " + Base64(std::string("\0bbs\0s3cret", 11)));
  // Pins Base64 to a known text; the line above uses the same function on its expected side and
  // would not notice an error in it.
  EXPECT_EQ(Base64(std::string("\0bbs\0s3cret", 11)), "AGJicwBzM2NyZXQ=");
}

struct ServerCase {
  const char* text;
  Protocol protocol;
  // When false, the fields after it are not compared.
  bool valid;
  std::string host;
  std::uint16_t port;
  std::string path;
};

TEST(ParseServer, ReadsHostPortAndPath) {
  // Only SMTP has a default port, 25; LMTP needs one or a path. A leading slash means a socket
  // path for LMTP but an ordinary host for SMTP. Several colons without brackets are all part of
  // an IPv6 address, so "::1" gets port 25.
  const ServerCase cases[] = {
      {"mail.bbs", Protocol::kSmtp, true, "mail.bbs", 25, ""},
      {"mail.bbs:2525", Protocol::kSmtp, true, "mail.bbs", 2525, ""},
      {"[::1]:24", Protocol::kLmtp, true, "::1", 24, ""},
      {"::1", Protocol::kSmtp, true, "::1", 25, ""},
      {"[::1]", Protocol::kSmtp, true, "::1", 25, ""},
      {"/run/dovecot/lmtp", Protocol::kLmtp, true, "", 0, "/run/dovecot/lmtp"},
      {"mail.bbs", Protocol::kLmtp, false, "", 0, ""},
      {"/run/lmtp", Protocol::kSmtp, true, "/run/lmtp", 25, ""},
      {":25", Protocol::kSmtp, false, "", 0, ""},
      {"h:0", Protocol::kSmtp, false, "", 0, ""},
      {"h:65536", Protocol::kSmtp, false, "", 0, ""},
      {"h:2x", Protocol::kSmtp, false, "", 0, ""},
      {"", Protocol::kSmtp, false, "", 0, ""},
  };
  for (const ServerCase& c : cases) {
    const auto parsed = ParseServer(c.text, c.protocol);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->path, c.path) << c.text;
  }
}

TEST(CheckOptions, RefusesWhatCannotStandInACommand) {
  Options good;
  good.server = "127.0.0.1";
  good.recipients = {"bbs@x.test"};
  EXPECT_TRUE(std::holds_alternative<ServerAddress>(CheckOptions(good)));
  // Four copies of options just shown to pass, each spoiled in one field, so a refusal can only
  // come from that field.
  std::vector<Options> bad(4, good);
  bad[0].recipients = {};
  // The line break would end the RCPT command and turn the rest into a second one.
  bad[1].recipients = {"bbs@x.test\r\nRCPT TO:<evil@x.test>"};
  bad[2].sender = "a b@x.test";
  bad[3].helo = "a b";
  for (const Options& o : bad) {
    const auto checked = CheckOptions(o);
    ASSERT_TRUE(std::holds_alternative<Failure>(checked));
    EXPECT_EQ(std::get<Failure>(checked).step, Step::kSettings);
  }
}

}  // namespace
}  // namespace nimbel::smtp
