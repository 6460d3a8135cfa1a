// The built program handing mail to a mail server: a private Postfix and Dovecot's LMTP (every
// message read back from their Maildirs), and a scripted one for what real servers will not
// do on request. The POP3 server deletes exactly what was accepted; a failure leaves it all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "smtp/fake_server.h"
#include "smtp/handoff.h"
#include "smtp/mail_servers.h"
#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough that the log's mask of it touches no other word.
constexpr char kPop3Password[] = "pop3-password";

// `header` has to bring its own CR LF for each line it holds, because the "\r\n" added after it is
// the blank line that ends the headers. `body` goes in as given, so a message may end without a
// line end. Numbered(1, "Subject: x\r\n", "b\r\n") gives three header lines, the blank line and
// "b". The number is what ByNumber later reads back.
std::string Numbered(int n, const std::string& header, const std::string& body) {
  return "Message-ID: <" + std::to_string(n) + "@nimbel.test>\r\nFrom: a@b.test\r\n" + header +
         "\r\n" + body;
}

// Lone CRs, dot lines, an 8-bit body, a Return-Path, 5 MiB, then 100 small ones.
std::vector<std::string> Messages() {
  // Whole 78-byte lines are added until the size reaches 5242880 bytes: 67216 lines are still 32
  // bytes short, so the body ends as 67217 lines, 5242926 bytes.
  std::string big;
  while (big.size() < 5 * 1024 * 1024) big += std::string(76, 'x') + "\r\n";
  // The numbers must run from 1 in the order of the vector, because ExpectAllStored looks for
  // element i under number i + 1. A message put in the middle means renumbering those behind it.
  std::vector<std::string> messages = {
      Numbered(1, "Subject: lone CRs\r\n", "one\rtwo\r\n.\rdot after a CR\r\nend"),
      Numbered(2, "Subject: dots\r\n", ".\r\n..\r\n.hidden\r\n. \r\nlast\r\n"),
      Numbered(3, "Subject: 8bit\r\nContent-Type: text/plain; charset=utf-8\r\n",
               "caf\xc3\xa9 \xe2\x82\xac\r\n"),
      Numbered(4, "Return-Path: <list@lists.test>\r\nSubject: bounce address\r\n", "b\r\n"),
      Numbered(5, "Subject: big\r\n", big),
  };
  // Numbers 6 to 105 make the hundred small ones, 105 messages in total.
  for (int n = 6; n < 106; ++n) messages.push_back(Numbered(n, "Subject: small\r\n", "s\r\n"));
  return messages;
}

// The stored messages by the number in their Message-ID.
std::map<int, std::string> ByNumber(const std::vector<std::string>& stored) {
  std::map<int, std::string> found;
  for (const std::string& message : stored) {
    const std::size_t at = message.find("Message-ID: <");
    // "Message-ID: <" is 13 characters long, so atoi starts on the first digit and stops at the
    // "@". A message without that header is left out, and a second one with the same number
    // replaces the first, so the map alone can't show duplicates.
    if (at != std::string::npos) found[std::atoi(message.c_str() + at + 13)] = message;
  }
  return found;
}

// Each message stored whole after the server's own trace lines, every line end a LF.
void ExpectAllStored(const MailServer& server, const std::string& user,
                     const std::vector<std::string>& sent) {
  // The files are counted before they go into the map: a message delivered twice makes this count
  // too high, while the map would merge both copies into one entry.
  const std::vector<std::string> files = server.WaitMessages(user, sent.size(), 30s);
  EXPECT_EQ(files.size(), sent.size()) << user << ": each message once";
  const auto stored = ByNumber(files);
  // An ASSERT in a helper returns from the helper only, so the calling test goes on with its next
  // user. It stands before the loop because at() throws for a number that is not there.
  ASSERT_EQ(stored.size(), sent.size()) << user << "\n" << server.Log().substr(0, 3000);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string expected = StoredForm(sent[i]);
    const std::string& got = stored.at(static_cast<int>(i + 1));
    // Only the end is compared, as the server puts its trace lines in front of the message. The
    // printed text is cut to 1500 characters because one of the messages is over 5 MiB.
    EXPECT_TRUE(got.ends_with(expected)) << "message " << i + 1 << ":\n" << got.substr(0, 1500);
  }
}

struct ProgramRun {
  ProcessResult process;
  std::string log;
};

// The program in `dir` against the POP3 server at `port` with `more` settings.
ProgramRun FetchIn(const TempDir& dir, std::uint16_t port, bool deleteafter,
                   const std::string& more) {
  // `more` is added straight after the newline of the logfile line, so it must hold complete
  // lines, each with its own newline. Each run has "exitcodes yes", which the tests rely on when
  // they compare exit codes such as 18. The port and password must match the POP3 server the test
  // has started.
  const FetchConfig config{.port = port,
                           .logon = "u",
                           .password = kPop3Password,
                           .deleteafter = deleteafter,
                           .more = "exitcodes yes\nlogfile nimbel.log\n" + more};
  EXPECT_TRUE(WriteConfig(dir.path(), config));
  // RunProcess comes back with the exit code, so the log is read after the program has written its
  // last line. The long deadline leaves room for the run with the 5 MiB message.
  ProgramRun run{RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path(), .deadline = 120s}), ""};
  run.log = ReadFile(dir / "nimbel.log");
  return run;
}

TEST(MailServerDelivery, EveryMessageStoredWholeAndDeletedOnlyOnceTaken) {
  const std::vector<std::string> messages = Messages();
  // The loop variable is a std::string, so the comparisons with == below look at the text and not
  // at pointers to literals.
  for (const std::string target : {"postfix", "lmtp socket", "lmtp port, two recipients"}) {
    SCOPED_TRACE(target);
    const bool postfix = target == "postfix";
    MailServer server;
    // The return leaves the whole test, so when a server is not started the targets after it are
    // not tried either.
    if (!Started(server,
                 {.kind = postfix ? MailServerKind::kPostfix : MailServerKind::kDovecotLmtp})) {
      return;
    }
    // These are the Postfix settings; the branches below replace both the delivery lines and the
    // list of users for the two LMTP targets. `users` must name the mailboxes that `deliverto`
    // leads to, since each of them is searched for all the messages.
    std::string delivery = "delivery smtp " + server.address() + "\ndeliverto bbs@nimbel.test\n";
    std::vector<std::string> users = {"bbs"};
    if (target == "lmtp socket") {
      delivery = "delivery lmtp " + server.socket_path().string() + "\ndeliverto nimbel\n";
      users = {"nimbel"};
    } else if (!postfix) {
      delivery = "delivery lmtp " + server.address() + "\ndeliverto nimbel, sysop\n";
      users = {"nimbel", "sysop"};
    }
    ScriptedServer pop3(
        ServeMailbox({.user = "u", .password = kPop3Password, .messages = messages}));
    TempDir dir;
    const ProgramRun run =
        FetchIn(dir, pop3.port(), true, delivery + "helo bbs.nimbel.test\npipelining yes\n");
    const Transcript t = pop3.Finish(30s);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.out << run.log;
    // An empty POP3 mailbox proves only that everything was deleted. Together with ExpectAllStored
    // for each user it shows that what was deleted had also been stored.
    EXPECT_TRUE(t.mailbox.empty()) << t.mailbox.size() << " left on the POP3 server";
    for (const std::string& user : users) ExpectAllStored(server, user, messages);
  }
}

// A POP3 server that ends lines with a lone LF, and puts lone CRs inside them: every one goes
// to the mail server as CR LF, never as a bare byte.
TEST(MailServerDelivery, LoneLineEndsFromThePop3ServerGoOutAsCrLf) {
  FakeSmtpServer smtp({});
  // The script goes from RETR 1 directly to QUIT, which fits the run below with deleteafter off:
  // no DELE is expected. The message has a lone LF after "lf", after the blank line and after
  // "one", a lone CR after "two" and a CR LF after "three". The final "." line ends the message
  // and is not part of it.
  ScriptedServer pop3(Join({Greeting(), Login("u", kPop3Password), Stat(1, 40), Expect("RETR 1"),
                            Send({"+OK\r\nSubject: lf\n\none\ntwo\rthree\r\n.\r\n"}), Quit()}));
  TempDir dir;
  const ProgramRun run = FetchIn(dir, pop3.port(), false,
                                 "delivery smtp " + smtp.address() + "\ndeliverto b@x.test\n");
  const Transcript t = pop3.Finish(10s);
  const SmtpRecord record = smtp.Finish();
  EXPECT_EQ(run.process.exit_code, 0) << run.process.out << run.log;
  // This must be an ASSERT, because the next line indexes the first message.
  ASSERT_EQ(record.messages.size(), 1u) << record.failure;
  EXPECT_EQ(record.messages[0], "Subject: lf\r\n\r\none\r\ntwo\r\nthree\r\n");
}

struct FailureCase {
  const char* name;
  std::string more;                 // the delivery settings
  std::vector<std::string> screen;  // texts the screen must hold, in order
  std::string log;                  // a text the log must hold
};

TEST(MailServerDelivery, EveryFailureLeavesEveryMessageOnThePop3Server) {
  MailServer postfix;
  if (!Started(postfix, {})) return;
  // This server closes the connection once it has the final dot, without a reply. The program
  // can't know whether the message was taken, so the case expects the warning that it may arrive
  // twice.
  SmtpScript closes;
  closes.at_dot = AtDot::kClose;
  FakeSmtpServer closing(closes);
  SmtpScript partly;
  partly.lmtp = true;
  partly.dot = {"250 2.0.0 <a@fake.test> Saved", "452 4.2.2 <b@fake.test> Mailbox is full"};
  FakeSmtpServer partial(partly);
  // The refusal repeats the configured password in its text. The case expects two masked words in
  // its place, both on the screen and in the log.
  SmtpScript echoes;
  echoes.extensions = {"AUTH PLAIN"};
  echoes.auth = "535 5.7.8 hunter2 AGJzAGh1bnRlcjI= refused";
  FakeSmtpServer echoing(echoes);
  const std::vector<FailureCase> cases = {
      {"550 at RCPT",
       "delivery smtp " + postfix.address() + "\ndeliverto nobody@nimbel.test\n",
       {"Delivery to the mail server failed on message 1.", "550 5.1.1 <nobody@nimbel.test>",
        "Nothing was deleted on the server."},
       "failure delivery: message 1: 550 5.1.1 <nobody@nimbel.test>"},
      {"closed after the dot",
       "delivery smtp " + closing.address() + "\ndeliverto b@x.test\n",
       {"Delivery to the mail server failed on message 1.",
        "The mail server closed the connection.",
        "The mail server may have taken it: it may arrive twice.",
        "Nothing was deleted on the server."},
       "(it may have arrived)"},
      {"LMTP taken for one recipient of two",
       "delivery lmtp " + partial.address() + "\ndeliverto a@fake.test b@fake.test\n",
       {"Delivery to the mail server failed on message 1.", "452 4.2.2 <b@fake.test> Mailbox",
        "Delivered for: a@fake.test.", "Nothing was deleted on the server."},
       "; delivered for a@fake.test"},
      {"no mail server",
       "delivery smtp 127.0.0.1:1\ndeliverto b@x.test\n",
       {"Delivery to the mail server failed on message 1.", "The mail server does not answer.",
        "Nothing was deleted on the server."},
       "failure delivery: message 1: The mail server does not answer."},
      {"password echoed",
       "delivery smtp " + echoing.address() +
           "\ndeliverto b@x.test\ndeliveruser bs\ndeliverpassword hunter2\n",
       {"Delivery to the mail server failed on message 1.", "535 5.7.8 **** **** refused"},
       "535 5.7.8 **** **** refused"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two messages are served so that the test can see the run stop: after a failure on the first,
    // the second must not even be asked for.
    ScriptedServer pop3(
        ServeMailbox({.user = "u", .password = kPop3Password, .messages = {"a\n", "b\n"}}));
    TempDir dir;
    const ProgramRun run = FetchIn(dir, pop3.port(), true, c.more);
    const Transcript t = pop3.Finish(10s);
    EXPECT_EQ(run.process.exit_code, 18) << run.process.out;
    // The first two commands are USER and PASS. After them only STAT and RETR 1 may follow: no
    // DELE, no second RETR, and no QUIT, without which a POP3 server removes nothing.
    const std::vector<std::string> after_login(t.commands.begin() + 2, t.commands.end());
    EXPECT_EQ(after_login, (std::vector<std::string>{"STAT", "RETR 1"}));
    EXPECT_EQ(t.mailbox.size(), 2u);
    std::size_t at = 0;
    for (const std::string& text : c.screen) {
      // Each search starts where the previous text was found, which is what checks the order. Once
      // a text is missing, `at` is npos and the texts after it are reported as missing too.
      at = run.process.out.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << " in:\n" << run.process.out;
    }
    EXPECT_NE(run.log.find(c.log), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("hunter2"), std::string::npos) << run.log;
  }
}

// Runs the openssl command; "" when it worked, else its error output.
std::string OpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"openssl"};
  all.insert(all.end(), args.begin(), args.end());
  // env looks up openssl in the PATH, so the test needs no fixed location for it. `args` must not
  // be empty, as its first element names the subcommand in the error text.
  const ProcessResult r = RunProcess("/usr/bin/env", all, {.deadline = 30s});
  return r.exit_code == 0 ? "" : "openssl " + args.front() + ": " + r.err;
}

// A test CA and a certificate for 127.0.0.1 signed by it, readable by the mail server's users;
// "" when made, else why not.
std::string MakeCertificates(const TempDir& dir) {
  const auto path = [&dir](const char* name) { return (dir / name).string(); };
  // Each step runs only while `error` is empty, so the first failure is the one returned. The
  // order is fixed: the CA first, then the extension file and the server's request, and last the
  // signing, which needs all of them. With -nodes the keys have no passphrase, so a server can
  // load them unattended.
  std::string error = OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                               "-subj", "/CN=Nimbel Test CA", "-keyout", path("ca.key"), "-out",
                               path("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE"});
  if (error.empty() && !WriteFile(dir / "server.ext",
                                  "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                                  "extendedKeyUsage=serverAuth\n"))
    error = "cannot write the extension file";
  if (error.empty())
    error = OpenSsl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=server", "-keyout",
                     path("server.key"), "-out", path("server.csr")});
  if (error.empty())
    error = OpenSsl({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
                     path("ca.key"), "-set_serial", "2", "-days", "2", "-extfile",
                     path("server.ext"), "-out", path("server.pem")});
  std::error_code ignored;
  // The execute bit on the directory lets other users open a file in it by name without being able
  // to list it. The key needs its read bit as well. The add option keeps the permissions already
  // there.
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add, ignored);
  fs::permissions(dir / "server.key", fs::perms::others_read, fs::perm_options::add, ignored);
  return error;
}

// STARTTLS to the mail server trusts cafile's certificates; the POP3 server's fingerprint,
// which names another certificate, neither pins nor refuses the mail server.
TEST(MailServerDelivery, StartTlsVerifiesTheMailServerAgainstCafile) {
  // Declared before the server, so it is destroyed after it: the certificate files are there for
  // as long as the server runs.
  TempDir certs;
  if (const std::string why = MakeCertificates(certs); !why.empty()) GTEST_SKIP() << why;
  MailServer server;
  if (!Started(server, {.tls_cert = (certs / "server.pem").string(),
                        .tls_key = (certs / "server.key").string()})) {
    return;
  }
  const std::string delivery =
      "delivery smtp " + server.address() + "\ndeliverto bbs@nimbel.test\ndelivertls starttls\n";
  const std::string cafile = "cafile " + (certs / "ca.pem").string() + "\n";
  const std::string other_pin = "fingerprint " + std::string(64, 'A') + "\n";
  struct Case {
    std::string more;
    int code;
    const char* screen;
  };
  // The two cases differ in the cafile and the fingerprint. The test CA is known only through
  // cafile, so without that line verification fails and the run ends with 18.
  const std::vector<Case> cases = {
      {delivery + cafile + other_pin, 0, ""},
      {delivery, 18, "The server's certificate could not be verified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more);
    ScriptedServer pop3(
        ServeMailbox({.user = "u", .password = kPop3Password, .messages = {"a\n"}}));
    TempDir dir;
    const ProgramRun run = FetchIn(dir, pop3.port(), true, c.more);
    const Transcript t = pop3.Finish(10s);
    EXPECT_EQ(run.process.exit_code, c.code) << run.process.out << run.log;
    EXPECT_NE(run.process.out.find(c.screen), std::string::npos) << run.process.out;
    EXPECT_EQ(t.mailbox.size(), c.code == 0 ? 0u : 1u);
  }
  // Both cases use the same mail server, so one stored message in total means the refused run
  // delivered nothing. The log line then shows that the mail came in a session that had used
  // STARTTLS.
  EXPECT_EQ(server.WaitMessages("bbs", 1, 10s).size(), 1u) << server.Log();
  EXPECT_NE(server.Log().find("starttls=1 mail=1"), std::string::npos) << server.Log();
}

// With onlynew the state moves on only after a run whose every message the server took.
TEST(MailServerDelivery, OnlyNewStateWaitsForEveryMessageAccepted) {
  MailServer lmtp;
  if (!Started(lmtp, {.kind = MailServerKind::kDovecotLmtp})) return;
  Dovecot pop3;
  DovecotOptions account;
  // The same user and password that FetchIn writes into the configuration.
  account.user = "u";
  account.password = kPop3Password;
  if (const std::string why = pop3.Start(account); !why.empty()) {
    GTEST_SKIP() << "no private Dovecot: " << why;
  }
  const std::vector<std::string> messages = {Numbered(1, "Subject: one\r\n", "1\r\n"),
                                             Numbered(2, "Subject: two\r\n", "2\r\n"),
                                             Numbered(3, "Subject: three\r\n", "3\r\n")};
  ASSERT_TRUE(pop3.AddMessage(messages[0]) && pop3.AddMessage(messages[1]));
  const std::string delivery = "onlynew yes\ndelivery lmtp " + lmtp.address() + "\n";
  // All three runs share this directory, since nimbel.uid has to carry over from one to the next.
  // Nothing is deleted on the POP3 server, so only that file can tell new messages from old ones.
  TempDir dir;
  ProgramRun run = FetchIn(dir, pop3.port(), false, delivery + "deliverto nimbel\n");
  EXPECT_EQ(run.process.exit_code, 0) << run.process.out << run.log;
  const std::string state = ReadFile(dir / "nimbel.uid");
  ASSERT_TRUE(pop3.AddMessage(messages[2]));
  // One of the two recipients is refused, so the run must fail and leave the state as the first
  // run wrote it. The third message then still counts as new.
  run = FetchIn(dir, pop3.port(), false, delivery + "deliverto nimbel nobody\n");
  EXPECT_EQ(run.process.exit_code, 18) << run.process.out;
  EXPECT_EQ(ReadFile(dir / "nimbel.uid"), state) << "state written after a refusal";
  run = FetchIn(dir, pop3.port(), false, delivery + "deliverto nimbel\n");
  EXPECT_EQ(run.process.exit_code, 0) << run.process.out << run.log;
  // Just one is new: the first two are in the state from the first run. If the refused run had
  // moved the state on, the third message would not be offered again.
  EXPECT_NE(run.process.out.find("1 New messages!"), std::string::npos) << run.process.out;
  // Each message must be there once, so this also shows that the refused run left no copy of the
  // third message for nimbel.
  ExpectAllStored(lmtp, "nimbel", messages);
}

}  // namespace
}  // namespace nimbel::test
