// The built program against Cyrus, Courier, solid-pop3d and perdition, each in namespaces of its
// own: every mailbox holds byte for byte what Python's poplib reads from the same server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/fetch_run.h"
#include "support/ns_servers.h"
#include "support/pop3_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

// The small messages each case holds; NIMBEL_MATRIX_SMALL sets another count (500 for the
// full run of the issue).
std::size_t SmallCount() {
  // Unset or empty gives 40. Text that is not a number makes strtoul return 0, which leaves just
  // the six awkward messages of Corpus.
  const char* set = std::getenv("NIMBEL_MATRIX_SMALL");
  return set && *set ? std::strtoul(set, nullptr, 10) : 40;
}

// The text depends on n alone, so calling it again gives the same bytes, and two different numbers
// never share a Message-ID. The OnlyNew case counts on this when it adds 9001 and 9002 after the
// numbered run from 1.
std::string Small(std::size_t n) {
  return "From: sender" + std::to_string(n) + "@example.net\nSubject: small " + std::to_string(n) +
         "\nMessage-ID: <" + std::to_string(n) + "@nimbel.test>\n\nline " + std::to_string(n) +
         "\n";
}

// The awkward six: long lines, dot lines, 8-bit bodies, 5.2 MiB, "From " lines, no body.
std::vector<std::string> Corpus() {
  // 5452595 is 5.2 * 1048576 rounded down. The 40 header bytes plus 71745 lines of 76 bytes stop
  // the loop at 5452660, so the last line is always whole.
  std::string big = "From: big@example.net\nSubject: 5.2 MiB\n\n";
  while (big.size() < 5452595) big += std::string(75, 'b') + "\n";
  std::vector<std::string> corpus = {
      "From: long@example.net\nSubject: long lines\n\n" + std::string(4100, 'a') + "\n" +
          std::string(10000, 'b') + "\n" + std::string(65536, 'c') + "\n",
      "From: dots@example.net\nSubject: dots\n\n.leading dot\n..two dots\n.\n...\nend\n",
      "From: eight@example.net\nSubject: 8-bit\n\n\xe9t\xe9 "
      "\xc3\xa9t\xc3\xa9\n\xff\x80\x01\n.\xe9\n",
      big,
      "From: from@example.net\nSubject: From lines\n\nFrom here\n>From quoted\nFrom\n",
      "From: empty@example.net\nSubject: empty body\n\n",
  };
  for (std::size_t n = 1; n <= SmallCount(); ++n) corpus.push_back(Small(n));
  return corpus;
}

// A message as poplib read it (LF lines, un-stuffed), as a POP3 server sent it.
std::string AsServed(const std::string& message) {
  // Rebuilds the wire form, because FetchRun::mailbox is compared in that form: CRLF line ends,
  // dot-stuffing and the terminator included.
  std::string served;
  for (std::size_t at = 0; at < message.size();) {
    // Every line must end in LF, the last one too, since the next search starts at lf + 1.
    const std::size_t lf = message.find('\n', at);
    const std::string line = message.substr(at, lf - at);
    // Stuffing adds one dot to any line that begins with one: "." becomes "..", and "...", "....".
    // Without it a lone dot in the body would look like the terminator added below.
    served += (line.starts_with('.') ? "." : "") + line + "\r\n";
    at = lf + 1;
  }
  return served + ".\r\n";
}

// Nothing stands between messages but their own terminators, so a comparison with this string
// checks count, order and bytes at once.
std::string AllServed(const std::vector<std::string>& messages) {
  std::string all;
  for (const auto& m : messages) all += AsServed(m);
  return all;
}

// The Maildir's or mbox's messages as Python's mailbox module reads them.
std::vector<std::string> ReadBack(const std::string& kind, const std::filesystem::path& path) {
  const ProcessResult r =
      RunProcess("/usr/bin/env",
                 {"python3", NIMBEL_SOURCE_DIR "/tests/e2e/read_mailbox.py", kind, path.string()});
  std::vector<std::string> messages;
  // Each record is a line with two lengths, then that many bytes of sender and of message. With "3
  // 5\nabchello", eol is 3, the message is the 5 bytes from 7, and the next record starts at 12.
  // Lengths are used because a message holds newlines itself.
  for (std::size_t at = 0; at < r.out.size();) {
    std::size_t sender = 0, bytes = 0;
    const std::size_t eol = r.out.find('\n', at);
    // Output that does not parse ends the list early; the caller notices by comparing the number
    // of messages.
    if (std::sscanf(r.out.c_str() + at, "%zu %zu", &sender, &bytes) != 2) break;
    messages.push_back(r.out.substr(eol + 1 + sender, bytes));
    at = eol + 1 + sender + bytes;
  }
  return messages;
}

std::string Fingerprint(const std::filesystem::path& cert) {
  const ProcessResult r = RunProcess("/usr/bin/env", {"openssl", "x509", "-in", cert.string(),
                                                      "-noout", "-fingerprint", "-sha256"});
  const auto at = r.out.find('=');
  // Takes what follows the '=' up to the last character that is not a line end. For "x=AB\n", at
  // is 1 and the last such character is at 3, so 2 characters are copied.
  return at == std::string::npos ? "" : r.out.substr(at + 1, r.out.find_last_not_of("\r\n") - at);
}

// What a server has to offer before a mode makes sense on it; Cases drops the pairs that fail
// this.
enum class Need { kNothing, kStls, kPop3s, kSaslPlain };
// Picks the assertions of the matrix test, but also steers Fetch: kDeleted switches deleteafter
// on, and the two box kinds add a thefile line.
enum class Check { kMailbox, kDeleted, kOnlyNew, kMaildir, kMbox };

struct Mode {
  const char* name;
  const char* settings;  // nimbel.cfg lines; CERT and PIN stand for the certificate and its hash
  const char* capture;   // how poplib reads the same mail: plain, tls, stls
  Need need;
  Check check = Check::kMailbox;
};

// The names end up in test names, so they must be unique and hold only letters, digits or
// underscores. The array must outlive the tests, as each Case keeps a pointer into it.
const Mode kModes[] = {
    {"Plain", "", "plain", Need::kNothing},
    {"DeleteAfter", "", "plain", Need::kNothing, Check::kDeleted},
    {"OnlyNew", "onlynew yes\n", "plain", Need::kNothing, Check::kOnlyNew},
    {"AuthPlain", "auth plain\n", "plain", Need::kSaslPlain},
    {"TlsFingerprint", "tls yes\nport 995\nfingerprint PIN\n", "tls", Need::kPop3s},
    {"StarttlsCafile", "tls starttls\ncafile CERT\n", "stls", Need::kStls},
    {"StarttlsFingerprint", "tls starttls\nfingerprint PIN\n", "stls", Need::kStls},
    {"Maildir", "delivery maildir\n", "plain", Need::kNothing, Check::kMaildir},
    {"Mbox", "delivery mbox\n", "plain", Need::kNothing, Check::kMbox},
    {"Pipelining", "pipelining yes\n", "plain", Need::kNothing},
    {"PipeliningTls", "pipelining yes\ntls yes\nport 995\ncafile CERT\n", "tls", Need::kPop3s},
    {"PipeliningStarttls", "pipelining yes\ntls starttls\ncafile CERT\n", "stls", Need::kStls},
    {"PipeliningAuthPlain", "pipelining yes\nauth plain\n", "plain", Need::kSaslPlain},
};

bool Offers(NsServerKind kind, Need need) {
  const NsServerOffers offers = OffersOf(kind);
  switch (need) {
    case Need::kStls:
      return offers.stls;
    case Need::kPop3s:
      return offers.pop3s;
    case Need::kSaslPlain:
      return offers.sasl_plain;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when Need grows.
    case Need::kNothing:
      break;
  }
  return true;
}

// The search resumes after the inserted text, so a replacement may contain what it replaces, as
// Fetch does with "delivery"; otherwise the loop would never end. `from` must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

struct Case {
  NsServerKind kind;
  const Mode* mode;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// It makes failures show server and mode instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << NsServerName(c.kind) << " " << c.mode->name;
}

class NsServerMatrix : public testing::TestWithParam<Case> {
 protected:
  // A server that is unavailable skips the test; any other reason for not starting is a failure,
  // so a broken setup does not pass as a skip.
  void SetUp() override {
    const std::string why = server_.Start();
    if (why.empty()) return;
    if (server_.unavailable()) GTEST_SKIP() << server_.name() << " not available here: " << why;
    FAIL() << why;
  }

  // The program once, inside the server's network namespace, on the mode's settings.
  FetchRun Fetch(const std::string& extra = "") {
    const Mode& mode = *GetParam().mode;
    std::string more = Replace(Replace(mode.settings, "CERT", server_.cert().string()), "PIN",
                               Fingerprint(server_.cert()));
    // "delivery maildir" becomes a thefile line naming box(), followed by the same delivery line,
    // so the program writes where ReadBack later looks.
    if (mode.check == Check::kMaildir || mode.check == Check::kMbox)
      more = Replace(more, "delivery", "thefile " + box().string() + "\ndelivery");
    FetchRun run;
    // Well below the test's 300 s: a dialogue that waits for a reply that never comes fails here.
    EXPECT_TRUE(server_.Within([&] {
      // The uidfile lies in the test's own directory, so all fetches of one test share it and no
      // other test sees it. The second and third OnlyNew runs depend on that.
      run = RunFetch({.port = 110,
                      .logon = server_.user(),
                      .password = server_.password(),
                      .deleteafter = mode.check == Check::kDeleted,
                      .more = more + "uidfile " + (dir_ / "nimbel.uid").string() + "\n" + extra},
                     std::nullopt, 60s);
    }));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(run.process.timed_out) << "the program still ran after 60 s\n" << server_.Log();
    EXPECT_EQ(run.process.exit_code, 0) << run.process.out << run.process.err << server_.Log();
    return run;
  }

  std::vector<std::string> Served() {
    const auto served = server_.Capture(GetParam().mode->capture);
    EXPECT_TRUE(served) << "poplib could not read the mail\n" << server_.Log();
    // A failed capture returns an empty list but has already failed the test, so it cannot pass
    // for an emptied mailbox in the kDeleted check.
    return served.value_or(std::vector<std::string>{});
  }

  std::filesystem::path box() const { return dir_ / "box"; }

  NsServer server_{GetParam().kind};
  TempDir dir_;
};

TEST_P(NsServerMatrix, MailboxHoldsWhatPoplibReads) {
  ASSERT_TRUE(server_.AddMessages(Corpus())) << server_.Log();
  // Read before the fetch, since DeleteAfter empties the mailbox. The reference is what the server
  // sends, not Corpus, because a server may change a message on the way; only the count is held
  // against Corpus.
  const std::vector<std::string> served = Served();
  ASSERT_EQ(served.size(), Corpus().size()) << server_.Log();
  const FetchRun run = Fetch();
  const Check check = GetParam().mode->check;
  if (check == Check::kMaildir || check == Check::kMbox) {
    const auto read = ReadBack(check == Check::kMaildir ? "maildir" : "mbox", box());
    ASSERT_EQ(read.size(), served.size());
    // Compared through a bool so that a difference does not print megabytes of message text.
    for (std::size_t i = 0; i < read.size(); ++i)
      EXPECT_TRUE(read[i] == served[i]) << "message " << i + 1 << " differs";
    return;
  }
  EXPECT_TRUE(run.mailbox == AllServed(served)) << "not what poplib read\n" << server_.Log();
  if (check == Check::kDeleted) {
    EXPECT_EQ(Served().size(), 0u) << "deleteafter left mail on the server";
  } else {
    EXPECT_EQ(Served().size(), served.size()) << "the server's mail changed";
  }
  if (check != Check::kOnlyNew) return;
  // Two runs more: the two messages added since, then nothing new.
  ASSERT_TRUE(server_.AddMessages({Small(9001), Small(9002)}));
  const std::vector<std::string> all = Served();
  ASSERT_EQ(all.size(), served.size() + 2);
  const FetchRun second = Fetch();
  // The braces are an iterator range, the last two messages: the second run must bring exactly
  // those and none of the earlier ones.
  EXPECT_TRUE(second.mailbox == AllServed({all.end() - 2, all.end()})) << second.process.out;
  const FetchRun third = Fetch();
  EXPECT_NE(third.process.out.find("NO new mail!"), std::string::npos) << third.process.out;
}

// Pairs each server with each mode it can serve, using the OffersOf table alone, so no server has
// to run to list the tests.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const auto kind : {NsServerKind::kCyrus, NsServerKind::kCourier, NsServerKind::kSolidPop3d,
                          NsServerKind::kPerdition}) {
    for (const Mode& mode : kModes) {
      if (Offers(kind, mode.need)) cases.push_back({kind, &mode});
    }
  }
  return cases;
}

std::string CaseName(const testing::TestParamInfo<Case>& c) {
  std::string server = NsServerName(c.param.kind);
  // GoogleTest allows no hyphen in a parameter name, so one spelled solid-pop3d becomes
  // solidpop3d.
  std::erase(server, '-');
  return server + "_" + c.param.mode->name;
}

INSTANTIATE_TEST_SUITE_P(Servers, NsServerMatrix, testing::ValuesIn(Cases()), CaseName);

// ---- What the servers do at the edges of the dialogue ----

// Starts `server`; the reason to skip or fail, as SetUp does, is left in `why`.
#define START_OR_SKIP(server)                                            \
  do {                                                                   \
    const std::string why = (server).Start();                            \
    if (!why.empty() && (server).unavailable())                          \
      GTEST_SKIP() << (server).name() << " not available here: " << why; \
    ASSERT_EQ(why, "");                                                  \
  } while (false)

// Leaves the exit code to the caller, since several tests expect the program to fail.
FetchRun FetchFrom(const NsServer& server, const std::string& more) {
  FetchRun run;
  EXPECT_TRUE(server.Within([&] {
    run =
        RunFetch({.port = 110, .logon = server.user(), .password = server.password(), .more = more},
                 std::nullopt, 60s);
  }));
  EXPECT_FALSE(run.process.timed_out) << "the program still ran after 60 s";
  return run;
}

std::string Capa(const NsServer& server) {
  std::string capa = "<none>";
  server.Within([&] {
    Pop3Client client = ConnectPop3(110, 10s);
    std::string line;
    if (!Exchange(client, "", line)) return;
    capa = Exchange(client, "CAPA", line) && TakeThrough(client, "\r\n.\r\n", capa)
               ? capa
               : "-ERR " + line;
  });
  return capa;
}

TEST(NsServers, CapaListsWhatTheMatrixAssumes) {
  for (const auto kind : {NsServerKind::kCyrus, NsServerKind::kCourier, NsServerKind::kSolidPop3d,
                          NsServerKind::kPerdition}) {
    NsServer server(kind);
    SCOPED_TRACE(server.name());
    // The macro skips by returning from the whole test body, so an unavailable server also ends
    // the loop over the rest.
    START_OR_SKIP(server);
    const std::string capa = Capa(server);
    std::printf("%s CAPA: %s\n", server.name().c_str(), Replace(capa, "\r\n", " ").c_str());
    const NsServerOffers offers = OffersOf(kind);
    // Equality works both ways: a capability missing from the server and one missing from OffersOf
    // both fail. This keeps the table that selects the matrix cases in step with the servers. The
    // pop3s entry is not compared here.
    EXPECT_EQ(capa.find("PIPELINING") != std::string::npos, offers.pipelining) << capa;
    EXPECT_EQ(capa.find("STLS") != std::string::npos, offers.stls) << capa;
    EXPECT_EQ(capa.find("SASL") != std::string::npos && capa.find(" PLAIN") != std::string::npos,
              offers.sasl_plain)
        << capa;
  }
}

// solid-pop3d as a daemon closes every connection from a source past its sixth, before any
// greeting: that is no POP3 session at all.
TEST(NsServers, ClosedBeforeTheGreetingIsNoConnection) {
  NsServer server(NsServerKind::kSolidPop3d, /*standalone=*/true);
  START_OR_SKIP(server);
  bool closed_silently = false;
  server.Within([&] {
    // Each pass overwrites the flag, so the eighth connection decides. By then the source is past
    // its sixth, and the program's own connection below comes later still.
    for (int i = 0; i < 8; ++i) {
      Pop3Client client = ConnectPop3(110, 5s);
      std::string greeting;
      // All three must hold: no greeting line, an end made by the peer rather than a timeout, and
      // no stray bytes received.
      closed_silently = !Exchange(client, "", greeting) && client.closed && client.pending.empty();
    }
  });
  ASSERT_TRUE(closed_silently) << "solid-pop3d still greets\n" << server.Log();
  TempDir dir;
  const FetchRun run =
      FetchFrom(server, "exitcodes yes\nlogfile " + (dir / "nimbel.log").string() + "\n");
  EXPECT_EQ(run.process.exit_code, 12) << run.process.out;
  EXPECT_NE(ReadFile(dir / "nimbel.log").find("greeting"), std::string::npos)
      << ReadFile(dir / "nimbel.log");
}

TEST(NsServers, MechanismTheServerDoesNotOfferIsNamed) {
  for (const auto kind : {NsServerKind::kCyrus, NsServerKind::kCourier}) {
    NsServer server(kind);
    SCOPED_TRACE(server.name());
    START_OR_SKIP(server);
    const FetchRun run = FetchFrom(server, "auth xoauth2\nexitcodes yes\n");
    EXPECT_EQ(run.process.exit_code, 14) << run.process.out;
    EXPECT_NE(run.process.out.find("The server does not offer XOAUTH2."), std::string::npos)
        << run.process.out;
  }
}

// Courier wraps a message with a UTF-8 header for a client that never said UTF8.
TEST(NsServers, CourierServesUtf8MessagesAsStoredAfterUtf8) {
  NsServer server(NsServerKind::kCourier);
  START_OR_SKIP(server);
  // The literal is split before the "e" because a hex escape takes every hex digit that follows,
  // and "\x9fe" would be read as one escape.
  const std::string stored =
      "From: j\xc3\xbcrgen@example.net\nSubject: Gr\xc3\xbc\xc3\x9f"
      "e\n\nK\xc3\xa4se\n";
  ASSERT_TRUE(server.AddMessages({stored}));
  const auto wrapped = server.Capture("plain");
  ASSERT_TRUE(wrapped && wrapped->size() == 1u);
  // Checks the premise first: if Courier sent the message unwrapped to any client, the comparison
  // after the fetch would prove nothing about UTF8.
  EXPECT_NE(wrapped->front().find("Cannot display Unicode content"), std::string::npos)
      << "Courier no longer wraps it for a client without UTF8";
  const FetchRun run = FetchFrom(server, "auth plain\n");
  EXPECT_EQ(run.process.exit_code, 0) << run.process.out;
  EXPECT_TRUE(run.mailbox == AsServed(stored)) << run.mailbox.substr(0, 600);
}

TEST(NsServers, CourierSeesTlsEndWithCloseNotify) {
  NsServer server(NsServerKind::kCourier);
  START_OR_SKIP(server);
  ASSERT_TRUE(server.AddMessages({Small(1)}));
  // Both sessions go to the same server and add to one log, hence the two LOGOUT lines awaited
  // below.
  for (const char* tls : {"tls yes\nport 995\n", "tls starttls\n"}) {
    SCOPED_TRACE(tls);
    const FetchRun run =
        FetchFrom(server, std::string(tls) + "cafile " + server.cert().string() + "\n");
    EXPECT_EQ(run.process.exit_code, 0) << run.process.out;
  }
  // Courier logs the shutdown after the session's LOGOUT line: wait for both sessions' lines.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto logouts = [&] {
    const std::string log = server.Log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("LOGOUT, user=", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Running out of time here is not a failure in itself; the loop only bounds the wait.
  while (logouts() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  // The test looks for a line that must be absent, so it gives Courier another second to write it
  // after the last LOGOUT.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.Log().find("Unexpected SSL connection shutdown"), std::string::npos)
      << server.Log();
}

}  // namespace
}  // namespace nimbel::test
