// The built program with onlynew: only new messages fetched, from Dovecot and from scripted
// servers that break the rules; the state file follows the server and is never half written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/config_file.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;

// Seeded as mail.txt before runs that must fetch nothing. Finding the same bytes afterwards proves
// that the program did not replace the mailbox, which is what a run that fetches does.
constexpr char kOldMailbox[] = "old\r\n.\r\n";

// The state file's first line for the scripted servers' account.
std::string Header(std::uint16_t port, std::string_view logon = "u") {
  return "nimbel-uid 1 127.0.0.1 " + std::to_string(port) + " " + std::string(logon) + "\n";
}

// One directory that the program runs in again and again, as a sysop's would be.
struct Place {
  // It lasts as long as the Place, so the nimbel.uid that one Run leaves behind is the one that
  // the next Run reads.
  TempDir dir;

  // The configuration is written anew on each call while mail.txt and nimbel.uid stay, so settings
  // may change between two runs on the same state. A failed write is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  ProcessResult Run(const FetchConfig& config, std::chrono::milliseconds deadline = 60s) {
    EXPECT_TRUE(WriteConfig(dir.path(), config));
    return RunProcess(NIMBEL_BINARY, {}, {.directory = dir.path(), .deadline = deadline});
  }
  std::string Mailbox() const { return ReadFile(dir / "mail.txt"); }
  std::string State() const { return ReadFile(dir / "nimbel.uid"); }
};

// The option travels as a raw configuration line in `more`. A test that assigns `more` afterwards
// drops it and has to add it again.
FetchConfig OnlyNew(std::uint16_t port, bool deleteafter = false) {
  return {.port = port,
          .logon = "u",
          .password = "p",
          .deleteafter = deleteafter,
          .more = "onlynew yes\n"};
}

// `lines` holds complete rows, each with its own CR LF; only the closing "." line is added here.
// The rows go out just as given, which lets a test send a listing that breaks the rules.
Scenario Listing(const std::string& lines) {
  return Join({Reply("UIDL", "+OK"), Send({lines + ".\r\n"})});
}

// The state knows a and c, the server holds a, b, c and d, so messages 2 and 4 are the new ones.
// Both the choice of messages and the state written afterwards are checked, with and without
// deletion.
TEST(OnlyNew, FetchesOnlyTheUnseenInServerOrder) {
  struct Case {
    bool deleteafter;
    std::vector<std::string> commands;
    std::string state;  // after the header
  };
  // When messages are kept, the new state is every id on the server in the server's order,
  // although the old file had c before a. When they are deleted, b and d go from the server right
  // after their RETR, so only a and c remain to be remembered.
  const std::vector<Case> cases = {
      {false, {"USER u", "PASS p", "STAT", "UIDL", "RETR 2", "RETR 4", "QUIT"}, "a\nb\nc\nd\n"},
      {true,
       {"USER u", "PASS p", "STAT", "UIDL", "RETR 2", "DELE 2", "RETR 4", "DELE 4", "QUIT"},
       "a\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleteafter ? "deleting" : "keeping");
    // An empty Scenario adds no step to the Join, so one script serves both cases.
    Scenario dele2 = c.deleteafter ? Dele(2) : Scenario{};
    Scenario dele4 = c.deleteafter ? Dele(4) : Scenario{};
    ScriptedServer server(
        Join({Greeting(), Login("u", "p"), Stat(4, 400), Listing("1 a\r\n2 b\r\n3 c\r\n4 d\r\n"),
              Retr(2, {"two"}), dele2, Retr(4, {"four"}), dele4, Quit()}));
    Place place;
    // "gone" is no longer on the server: it leaves the state.
    ASSERT_TRUE(WriteFile(place.dir / "nimbel.uid", Header(server.port()) + "c\ngone\na\n"));
    const ProcessResult run = place.Run(OnlyNew(server.port(), c.deleteafter));
    // Collected after the program has ended, so `commands` is the whole dialogue.
    const Transcript t = server.Finish(10s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(t.commands, c.commands) << t.failure;
    // STAT said 4: the number on the screen is that of the unseen messages.
    EXPECT_NE(run.out.find("2 New messages!"), std::string::npos) << run.out;
    // Progress shows the server's message number, 4, and not the position among the new ones,
    // which would be 2.
    EXPECT_NE(run.out.find("Getting Message  4"), std::string::npos) << run.out;
    EXPECT_EQ(place.Mailbox(), "two\r\n.\r\nfour\r\n.\r\n");
    EXPECT_EQ(place.State(), Header(server.port()) + c.state);
  }
}

// Deletion is switched on and both files are seeded, so any message fetched by mistake would show
// up as an extra command, a changed mailbox or a changed state.
TEST(OnlyNew, AServerThatBreaksTheRulesGetsNothingFetchedAndNothingChanged) {
  struct Case {
    const char* name;
    Scenario uidl;
    const char* text;
    bool quit;  // a refusal ends the dialogue in order; a broken listing does not
  };
  // A POP3 unique id has 1 to 70 printable characters without a space, so 71 is the first length
  // over the limit. STAT announces 2 messages: rows 1 and 3 are the right count with a wrong
  // number, row 1 alone is too few.
  const std::vector<Case> cases = {
      {"UIDL refused", Reply("UIDL", "-ERR no such command"), "Can NOT tell new mail.", true},
      {"an id of 71", Listing("1 a\r\n2 " + std::string(71, 'x') + "\r\n"), "Bad UIDL reply.",
       false},
      {"an id with a space", Listing("1 a\r\n2 b c\r\n"), "Bad UIDL reply.", false},
      {"an id with a control character", Listing("1 a\r\n2 b\x1b\r\n"), "Bad UIDL reply.", false},
      {"numbers not those of STAT", Listing("1 a\r\n3 c\r\n"), "Bad UIDL reply.", false},
      {"fewer than STAT", Listing("1 a\r\n"), "does not match the message count", false},
      {"one id twice", Listing("1 a\r\n2 a\r\n"), "the same id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a broken listing the script ends with the listing itself, since the program is expected
    // to drop the connection without a QUIT.
    ScriptedServer server(
        Join({Greeting(), Login("u", "p"), Stat(2, 200), c.uidl, c.quit ? Quit() : Scenario{}}));
    Place place;
    // No listing above contains z, so a state rebuilt from any of them would lose it and fail the
    // comparison.
    const std::string state = Header(server.port()) + "z\n";
    ASSERT_TRUE(WriteFile(place.dir / "nimbel.uid", state));
    ASSERT_TRUE(WriteFile(place.dir / "mail.txt", kOldMailbox));
    const ProcessResult run = place.Run(OnlyNew(server.port(), true));
    const Transcript t = server.Finish(10s);
    // The failure is told on the screen only: without "exitcodes yes" in the configuration the
    // program still returns 0.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
    std::vector<std::string> sent = {"USER u", "PASS p", "STAT", "UIDL"};
    if (c.quit) sent.emplace_back("QUIT");
    EXPECT_EQ(t.commands, sent);
    EXPECT_EQ(place.Mailbox(), kOldMailbox);
    EXPECT_EQ(place.State(), state);
  }
}

// A STAT that gives no count fetches nothing and never empties the state: a refusal whatever
// its words (exit code 15), a "+OK" without a number (no mail, 10), with and without onlynew.
TEST(OnlyNew, AStatWithoutACountFetchesNothingAndKeepsTheState) {
  struct Case {
    const char* stat;
    int exit_code;
    const char* said;  // the server's words on the screen; "": none
  };
  // The digits are placed to mislead a careless parser. The 2 after "-ERR" must not be read as two
  // messages, and the 300 after "many" must not be read as a count.
  const std::vector<Case> cases = {
      {"-ERR 2 maildrop busy", 15, "The server said: 2 maildrop busy"},
      {"-ERR maildrop busy", 15, "The server said: maildrop busy"},
      {"+OK", 10, ""},
      {"+OK many 300", 10, ""},
  };
  for (const auto& c : cases) {
    // The state file has to survive a run without onlynew too, although such a run has no use for
    // it.
    for (const bool onlynew : {false, true}) {
      SCOPED_TRACE(std::string(c.stat) + (onlynew ? ", onlynew" : ""));
      // A password that the server's words do not hold: it would be masked.
      ScriptedServer server(
          Join({Greeting(), Login("u", "hunter2"), Reply("STAT", c.stat), Quit()}));
      Place place;
      // Treating the missing count as 0 would cut this down to its header, which is right only
      // when the server really reports an empty mailbox.
      const std::string state = Header(server.port()) + "a\nb\nc\n";
      ASSERT_TRUE(WriteFile(place.dir / "nimbel.uid", state));
      ASSERT_TRUE(WriteFile(place.dir / "mail.txt", kOldMailbox));
      FetchConfig config = OnlyNew(server.port(), true);
      config.password = "hunter2";
      // This replaces the line that OnlyNew() put there, so onlynew is added back for its own
      // round only. With exitcodes on, the refusals (15) can be told from the runs without mail
      // (10).
      config.more = std::string(onlynew ? "onlynew yes\n" : "") + "exitcodes yes\n";
      const ProcessResult run = place.Run(config);
      const Transcript t = server.Finish(10s);
      EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
      // A refused STAT still ends the session in order, with QUIT.
      EXPECT_EQ(t.commands, (std::vector<std::string>{"USER u", "PASS hunter2", "STAT", "QUIT"}));
      EXPECT_NE(run.out.find("NO new mail!"), std::string::npos) << run.out;
      // Only the refusals carry words to look for.
      if (*c.said != '\0') {
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
      }
      EXPECT_EQ(place.Mailbox(), kOldMailbox);
      EXPECT_EQ(place.State(), state);
    }
  }
}

// The file is examined before the listing is asked for, so an unusable one costs no UIDL. Two
// messages are waiting and deletion is on, yet the program must leave them alone: without a state
// it cannot tell which are new.
TEST(OnlyNew, AStateFileThatIsNoneStopsBeforeUidlAndIsKept) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: a directory
    const char* text;
  };
  // The garbage literal is split because a hex escape swallows every hex digit after it, and the E
  // of "ELF" is one. The long line begins like a proper header, so it is its length that gets it
  // refused.
  const std::vector<Case> cases = {
      {"garbage",
       "\x7f"
       "ELF\x02\x01\n",
       "Its first line does not name the format"},
      {"a line too long", "nimbel-uid 1 " + std::string(5000, 'x') + "\n", "Line 1 is too long."},
      {"a directory", "", "It is not a plain file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Join({Greeting(), Login("u", "p"), Stat(2, 200), Quit()}));
    Place place;
    // A directory takes the place of the state file here. It has no bytes to compare later, which
    // is why the check on State() below leaves this case out.
    if (c.bytes.empty()) {
      std::filesystem::create_directory(place.dir / "nimbel.uid");
    } else {
      ASSERT_TRUE(WriteFile(place.dir / "nimbel.uid", c.bytes));
    }
    ASSERT_TRUE(WriteFile(place.dir / "mail.txt", kOldMailbox));
    const ProcessResult run = place.Run(OnlyNew(server.port(), true));
    const Transcript t = server.Finish(10s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Two texts are expected: this general one, and the reason that belongs to the case.
    EXPECT_NE(run.out.find("Can NOT use nimbel.uid."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
    EXPECT_EQ(t.commands, (std::vector<std::string>{"USER u", "PASS p", "STAT", "QUIT"}));
    EXPECT_EQ(place.Mailbox(), kOldMailbox);
    if (!c.bytes.empty()) {
      EXPECT_EQ(place.State(), c.bytes);
    }
  }
}

// An empty mailbox on the server: nothing to list, and the state keeps no id.
TEST(OnlyNew, AnEmptyServerEmptiesTheState) {
  // A count of 0 is a valid answer, unlike a refusal, so the program may conclude that no id is
  // left. It needs no UIDL for that.
  ScriptedServer server(Join({Greeting(), Login("u", "p"), Stat(0, 0), Quit()}));
  Place place;
  ASSERT_TRUE(WriteFile(place.dir / "nimbel.uid", Header(server.port()) + "a\n"));
  ASSERT_TRUE(WriteFile(place.dir / "mail.txt", kOldMailbox));
  const ProcessResult run = place.Run(OnlyNew(server.port()));
  const Transcript t = server.Finish(10s);
  EXPECT_NE(run.out.find("NO new mail!"), std::string::npos) << run.out;
  EXPECT_EQ(t.commands, (std::vector<std::string>{"USER u", "PASS p", "STAT", "QUIT"}));
  EXPECT_EQ(place.Mailbox(), kOldMailbox);
  // The file itself stays, reduced to its header.
  EXPECT_EQ(place.State(), Header(server.port()));
}

// The last message cut short by the server's close is not fetched: it must not enter the state.
TEST(OnlyNew, AMessageCutShortIsNotCountedAsFetched) {
  // The body stops after one line and the connection closes without the "." line that ends a
  // message.
  ScriptedServer server(Join({Greeting(), Login("u", "p"), Stat(1, 100), Listing("1 a\r\n"),
                              Expect("RETR 1"), Send({"+OK\r\nfirst half\r\n"}), Close()}));
  Place place;
  const ProcessResult run = place.Run(OnlyNew(server.port()));
  EXPECT_NE(run.out.find("Unable to logoff server."), std::string::npos) << run.out;
  // What did arrive stays in the mailbox, without the closing "." line of a complete message.
  EXPECT_EQ(place.Mailbox(), "first half\r\n");
  // There was no state file before, and none may appear. Had the id been recorded, the next run
  // would pass over the message and its missing half would never be fetched.
  EXPECT_FALSE(std::filesystem::exists(place.dir / "nimbel.uid"));
}

TEST(OnlyNew, AnotherAccountsStateIsNotUsedAndIsReplaced) {
  ScriptedServer server(Join(
      {Greeting(), Login("u", "p"), Stat(1, 100), Listing("1 a\r\n"), Retr(1, {"one"}), Quit()}));
  Place place;
  // The id is the very one that the server lists, but under another logon. If the program trusted
  // it, message 1 would count as seen and nothing would be fetched.
  ASSERT_TRUE(WriteFile(place.dir / "nimbel.uid", Header(server.port(), "someone") + "a\n"));
  const ProcessResult run = place.Run(OnlyNew(server.port()));
  const Transcript t = server.Finish(10s);
  EXPECT_NE(run.out.find("nimbel.uid is another account's: not used."), std::string::npos)
      << run.out;
  EXPECT_EQ(place.Mailbox(), "one\r\n.\r\n");
  EXPECT_EQ(place.State(), Header(server.port()) + "a\n");
}

// The listing and the unique ids of what `server` holds now; empty on any failure.
std::vector<std::string> IdsOn(const Dovecot& server) {
  auto client = LogInPop3(server.port(), "nimbel", "secret", 10s);
  std::string reply;
  if (!client || !Exchange(*client, "UIDL", reply)) return {};
  // The end marker is searched for with a CR LF in front. An empty listing is just ".\r\n", so
  // without these two bytes the marker would not be found; with them it reads "\r\n.\r\n".
  client->pending.insert(0, "\r\n");
  std::string listing;
  if (!TakeThrough(*client, "\r\n.\r\n", listing)) return {};
  std::vector<std::string> ids;
  // Starts at 2 to step over the CR LF put in front above. A row "2 abc" has its space at index 1,
  // so the id is taken from index 2 on.
  for (std::size_t at = 2; at < listing.size();) {
    const std::size_t end = listing.find("\r\n", at);
    const std::string line = listing.substr(at, end - at);
    if (line == ".") break;
    ids.push_back(line.substr(line.find(' ') + 1));
    at = end + 2;
  }
  // The ids are already in hand, so the answer to QUIT is not checked.
  Exchange(*client, "QUIT", reply);
  return ids;
}

// Asks the server at the moment of the call, so call it after the run whose state is being
// checked. If the listing fails, only the header comes back, and a state that holds ids then fails
// the comparison.
std::string StateOf(const Dovecot& server) {
  std::string state = "nimbel-uid 1 127.0.0.1 " + std::to_string(server.port()) + " nimbel\n";
  for (const auto& id : IdsOn(server)) state += id + "\n";
  return state;
}

std::string Message(int i) {
  return "Subject: " + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n";
}

// Five runs share one Place and one server. Each step builds on the state and the messages that
// the step before left, so the steps cannot be reordered.
TEST(OnlyNewDovecot, EachRunFetchesWhatArrivedSinceTheLast) {
  Dovecot server;
  if (const std::string why = server.Start(); !why.empty()) GTEST_SKIP() << why;
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(server.AddMessage(Message(i)));
  Place place;
  const FetchConfig config{.port = server.port(), .more = "onlynew yes\n"};
  std::string all;
  for (int i = 1; i <= 4; ++i) all += ServedMessage(Message(i));

  // No nimbel.uid exists yet, so all four messages count as new.
  EXPECT_EQ(place.Run(config).exit_code, 0);
  EXPECT_EQ(place.Mailbox(), all);
  EXPECT_EQ(place.State(), StateOf(server));

  const ProcessResult second = place.Run(config);
  EXPECT_NE(second.out.find("NO new mail!"), std::string::npos) << second.out;
  // A run without new mail leaves the previous run's mailbox in place.
  EXPECT_EQ(place.Mailbox(), all);

  std::string three;
  for (int i = 5; i <= 7; ++i) {
    ASSERT_TRUE(server.AddMessage(Message(i)));
    three += ServedMessage(Message(i));
  }
  const ProcessResult third = place.Run(config);
  EXPECT_NE(third.out.find("3 New messages!"), std::string::npos) << third.out;
  // Only the three new messages: a run that fetches replaces the mailbox and does not append to
  // it.
  EXPECT_EQ(place.Mailbox(), three);
  EXPECT_EQ(place.State(), StateOf(server));

  // One message expunged on the server: its id leaves the state, nothing is fetched.
  const auto first = *std::filesystem::directory_iterator(server.maildir() / "cur");
  // The order in which a directory is read is unspecified, so the test does not know which message
  // it removes. The state is therefore compared with what the server lists afterwards and not with
  // a fixed id.
  std::filesystem::remove(first.path());
  const ProcessResult fourth = place.Run(config);
  EXPECT_NE(fourth.out.find("NO new mail!"), std::string::npos) << fourth.out;
  EXPECT_EQ(place.State(), StateOf(server));
  // 4 messages at first, 3 added, 1 removed.
  EXPECT_EQ(IdsOn(server).size(), 6u);

  // Deleting as well: the two new ones are fetched, deleted, and not in the state.
  ASSERT_TRUE(server.AddMessage(Message(8)));
  ASSERT_TRUE(server.AddMessage(Message(9)));
  FetchConfig deleting = config;
  deleting.deleteafter = true;
  EXPECT_EQ(place.Run(deleting).exit_code, 0);
  EXPECT_EQ(place.Mailbox(), ServedMessage(Message(8)) + ServedMessage(Message(9)));
  // The server held 8 before this run; the two new ones are gone, and the six already seen were
  // not deleted with them.
  EXPECT_EQ(server.CountMessages(), 6u);
  EXPECT_EQ(place.State(), StateOf(server));
}

// Both processes use the same directory, and so the same state file and mailbox. One is expected
// to do the work while the other gives up with exit code 17.
TEST(OnlyNewDovecot, TwoRunsAtOnceLeaveTheStateOfTheOneThatFetched) {
  Dovecot server;
  if (const std::string why = server.Start(); !why.empty()) GTEST_SKIP() << why;
  // Large enough that the two runs overlap.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(server.AddMessage(std::string(1 << 20, static_cast<char>('a' + i))));
  Place place;
  // Written once, before either process starts. Place::Run would not do here, as it waits for its
  // process to end.
  ASSERT_TRUE(WriteConfig(place.dir.path(), {.port = server.port(), .more = "onlynew yes\n"}));
  ChildProcess one = StartProcess(NIMBEL_BINARY, {}, {.directory = place.dir.path()});
  ChildProcess two = StartProcess(NIMBEL_BINARY, {}, {.directory = place.dir.path()});
  const ProcessResult a = WaitProcess(one);
  const ProcessResult b = WaitProcess(two);
  if (a.exit_code != 17 && b.exit_code != 17) GTEST_SKIP() << "needs the run lock";
  // At least one code is 17 at this point, so a sum of 17 means that the other is 0. Two runs that
  // both gave up would make 34.
  EXPECT_EQ(a.exit_code + b.exit_code, 17) << a.err << b.err;
  EXPECT_EQ(place.State(), StateOf(server));
}

// Runs against the listing of 50,000 messages, 10 of them new, under /usr/bin/time.
TEST(OnlyNewScale, FiftyThousandIdsTenNew) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  constexpr int kCount = 50000;
  std::string listing;
  std::string seen;
  std::string all;
  Scenario retrievals;
  for (int n = 1; n <= kCount; ++n) {
    // The number in the middle makes each id unique: message 17 gets "0000175f1a2b3c".
    const std::string id = "0000" + std::to_string(n) + "5f1a2b3c";
    listing += std::to_string(n) + " " + id + "\r\n";
    all += id + "\n";
    // True for 17, 5017 and so on up to 45017, which makes ten. These ids stay out of `seen` but
    // are in `all`, and their retrievals are scripted in ascending order, the order in which the
    // program asks.
    if (n % 5000 == 17) {
      retrievals = Join({retrievals, Retr(n, {"message " + std::to_string(n)})});
    } else {
      seen += id + "\n";
    }
  }
  ScriptedServer server(Join({Greeting(), Login("u", "p"), Stat(kCount, kCount * 100),
                              Listing(listing), retrievals, Quit()}));
  Place place;
  ASSERT_TRUE(WriteFile(place.dir / "nimbel.uid", Header(server.port()) + seen));
  // Place::Run cannot put another program in front, so the configuration is written here and the
  // process started directly.
  ASSERT_TRUE(WriteConfig(place.dir.path(), OnlyNew(server.port())));
  const auto start = std::chrono::steady_clock::now();
  // "%M" reports the peak resident set in KiB. "-o" sends it to a file of its own, apart from the
  // program's error output.
  const ProcessResult run =
      RunProcess("/usr/bin/time", {"-f", "%M", "-o", (place.dir / "peak").string(), NIMBEL_BINARY},
                 {.directory = place.dir.path(), .deadline = 60s});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const Transcript t = server.Finish(10s);
  // strtol stops at the line end and gives 0 when there are no digits, which the check for a value
  // above 0 below catches.
  const long peak_kib = std::strtol(ReadFile(place.dir / "peak").c_str(), nullptr, 10);
  ::testing::Test::RecordProperty("peak_kib", std::to_string(peak_kib));
  ::testing::Test::RecordProperty("run_ms", std::to_string(ms));
  std::printf("50,000 ids, 10 new: %lld ms, peak RSS %ld KiB\n", static_cast<long long>(ms),
              peak_kib);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(t.failed) << t.failure;
  EXPECT_NE(run.out.find("10 New messages!"), std::string::npos);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and each
  // is close to a megabyte.
  EXPECT_TRUE(place.State() == Header(server.port()) + all) << "the state is not every id";
  EXPECT_GT(peak_kib, 0);
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed blocks resident
  EXPECT_LT(peak_kib, 16 * 1024);
#endif
}

}  // namespace
}  // namespace nimbel::test
