// The built program reaching its server at every kind of address, in network namespaces of
// the tests' own: IPv6, names from a private hosts file, dotted texts, refusing and
// black-holed addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/address_support.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kMessage[] = "Subject: over IPv6\n\nhello\n";

class Addresses : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EnterNetworkNamespace();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

struct Timed {
  ProcessResult process;
  long long ms = 0;
};

Timed RunNimbel(const TempDir& dir, const std::string& host, std::uint16_t port,
                const std::string& hosts = "") {
  EXPECT_TRUE(WriteFile(dir / "nimbel.cfg", AddressConfig(host, port)));
  const auto start = Clock::now();
  ChildProcess child = StartNimbel(dir, {.hosts = hosts, .resolv_conf = ""});
  Timed run{WaitProcess(child)};
  run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return run;
}

bool Says(const Timed& run, const std::string& text) {
  return run.process.out.find(text) != std::string::npos;
}

Scenario EmptyMailbox() {
  return Join({Greeting(), Login("nimbel", "secret"), Reply("STAT", "+OK 0 0"), Quit()});
}

const std::vector<std::string> kEmptyFetch = {"USER nimbel", "PASS secret", "STAT", "QUIT"};

TEST_F(Addresses, ServerOnlyOnIpv6LoopbackIsReachedByLiteralAndByName) {
  Dovecot server;
  DovecotOptions options;
  options.listen = "::1";
  const std::string why = server.Start(options);
  if (!why.empty()) GTEST_SKIP() << "no private Dovecot here: " << why;
  ASSERT_TRUE(server.AddMessage(kMessage));
  const struct {
    const char* host;
    const char* hosts;
  } cases[] = {
      {"::1", ""},
      {"[::1]", ""},
      {"v6only.test", "::1 v6only.test\n"},
      {"both.test", "127.0.0.1 both.test\n::1 both.test\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TempDir dir;
    const Timed run = RunNimbel(dir, c.host, server.port(), c.hosts);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_TRUE(Says(run, std::string("Connecting to ") + c.host + "...Connected!"))
        << run.process.out;
    EXPECT_EQ(ReadFile(dir / "mail.txt"), ServedMessage(kMessage)) << run.process.out;
  }
}

// The name's IPv6 address is refused (nothing listens on ::1): the next one is tried at once.
TEST_F(Addresses, ServerOnlyOnIpv4IsReachedByName) {
  const struct {
    const char* host;
    const char* hosts;
  } cases[] = {
      {"v4only.test", "127.0.0.1 v4only.test\n"},
      {"both.test", "::1 both.test\n127.0.0.1 both.test\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptedServer server(EmptyMailbox());
    ASSERT_NE(server.port(), 0) << server.error();
    TempDir dir;
    const Timed run = RunNimbel(dir, c.host, server.port(), c.hosts);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_TRUE(Says(run, "Connected!")) << run.process.out;
    EXPECT_EQ(server.Finish(5s).commands, kEmptyFetch);
    EXPECT_LT(run.ms, 200) << "the refused address held up the next";
  }
}

TEST_F(Addresses, EveryAddressRefusedFailsAtOnce) {
  // Holds the port on 127.0.0.1; nothing listens on it at the name's addresses.
  const test::Fd holder = ListenLoopback(0);
  TempDir dir;
  const Timed run =
      RunNimbel(dir, "none.test", LocalPort(holder.get()), "::1 none.test\n127.0.0.2 none.test\n");
  EXPECT_TRUE(Says(run, "Connecting to none.test...\r\nCan NOT connect.")) << run.process.out;
  EXPECT_LT(run.ms, 200) << "the refused address held up the next";
}

// The name's first address (IPv6 sorts first) takes SYNs and never answers; the second, on
// 127.0.0.1, is tried 250 ms later and wins.
TEST_F(Addresses, BlackHoledFirstAddressGivesWayToTheNext) {
  if (!AddSilentAddresses()) GTEST_SKIP() << "no veth pair here";
  ScriptedServer server(EmptyMailbox());
  ASSERT_NE(server.port(), 0) << server.error();
  const long long sent_before = PacketsSent("v0");
  TempDir dir;
  const Timed run =
      RunNimbel(dir, "late.test", server.port(), "2001:db8::2 late.test\n127.0.0.1 late.test\n");
  EXPECT_TRUE(Says(run, "Connected!")) << run.process.out;
  EXPECT_EQ(server.Finish(5s).commands, kEmptyFetch);
  EXPECT_GT(PacketsSent("v0"), sent_before) << "the black hole was not tried first";
  EXPECT_GE(run.ms, 250);
  EXPECT_LT(run.ms, 1000);
}

// A listener on `ip` at `port`; invalid when it cannot be made.
test::Fd ListenOn(const char* ip, std::uint16_t port) {
  test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0)
    fd.reset();
  return fd;
}

// Accepts one connection within `limit` and closes it at once; false when none came.
bool AcceptAndClose(const test::Fd& listener, int limit_ms) {
  pollfd p{listener.get(), POLLIN, 0};
  if (::poll(&p, 1, limit_ms) != 1) return false;
  const test::Fd accepted(::accept(listener.get(), nullptr, nullptr));
  return accepted.valid();
}

// Leading zeros are decimal: 127.0.0.010 is 127.0.0.10, never 127.0.0.8 as octal would have it.
TEST_F(Addresses, DottedTextWithLeadingZerosIsDecimal) {
  const test::Fd ten = ListenOn("127.0.0.10", 0);
  ASSERT_TRUE(ten.valid());
  const std::uint16_t port = LocalPort(ten.get());
  const test::Fd eight = ListenOn("127.0.0.8", port);
  ASSERT_TRUE(eight.valid());
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "nimbel.cfg", AddressConfig("127.0.0.010", port)));
  ChildProcess child = StartNimbel(dir, {"", ""});
  // Closed before a greeting, the program ends at once with its failure text.
  EXPECT_TRUE(AcceptAndClose(ten, 5000)) << "nothing reached 127.0.0.10";
  const ProcessResult done = WaitProcess(child);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  pollfd p{eight.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached 127.0.0.8";
}

// Texts that are no address send nothing, not even to a default route that takes everything.
TEST_F(Addresses, TextsThatAreNoAddressSendNoPacket) {
  ASSERT_TRUE(Shell("ip route add default dev lo"));
  const test::Fd listener = ListenLoopback(0);
  const struct {
    const char* host;
    const char* failure;
  } cases[] = {
      {"300.1.2.3", "Can NOT connect."},          {"127.0.0.$a", "Can NOT connect."},
      {"127.1", "Can't resolve pop3 host!"},      {"0x7f.1", "Can't resolve pop3 host!"},
      {"2130706433", "Can't resolve pop3 host!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const long long sent_before = PacketsSent("lo");
    TempDir dir;
    const Timed run = RunNimbel(dir, c.host, LocalPort(listener.get()));
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_TRUE(Says(run, c.failure)) << run.process.out;
    EXPECT_EQ(PacketsSent("lo"), sent_before);
    EXPECT_LT(run.ms, 1000);
  }
}

// A certificate for the address ::1 only, self-signed, and its key, readable by Dovecot's
// processes; "" when made, else why not.
std::string MakeIpv6Certificate(const TempDir& dir) {
  const ProcessResult r =
      RunProcess("/usr/bin/env",
                 {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-days", "2", "-subj", "/CN=v6", "-addext", "subjectAltName=IP:::1",
                  "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  if (r.exit_code != 0) return "openssl req: " + r.err;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::permissions(dir / "key.pem", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  return "";
}

// An IPv6 literal, bracketed or not, is checked against the certificate's IP address; a name
// for the same address is checked as a name.
TEST_F(Addresses, TlsChecksTheIpv6AddressOfALiteral) {
  TempDir certs;
  const std::string no_cert = MakeIpv6Certificate(certs);
  if (!no_cert.empty()) GTEST_SKIP() << no_cert;
  Dovecot server;
  DovecotOptions options;
  options.listen = "::1";
  options.tls_cert = (certs / "cert.pem").string();
  options.tls_key = (certs / "key.pem").string();
  const std::string why = server.Start(options);
  if (!why.empty()) GTEST_SKIP() << "no private Dovecot with TLS here: " << why;
  ASSERT_TRUE(server.AddMessage(kMessage));
  const struct {
    const char* host;
    bool fetches;
  } cases[] = {{"[::1]", true}, {"::1", true}, {"v6.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "nimbel.cfg", AddressConfig(c.host, server.pop3s_port()) +
                                                  "tls yes\ncafile " +
                                                  (certs / "cert.pem").string() + "\n"));
    ChildProcess child = StartNimbel(dir, {.hosts = "::1 v6.test\n", .resolv_conf = ""});
    const ProcessResult run = WaitProcess(child);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (c.fetches) {
      EXPECT_EQ(ReadFile(dir / "mail.txt"), ServedMessage(kMessage)) << run.out;
    } else {
      EXPECT_NE(run.out.find("The server's certificate is not for this host name."),
                std::string::npos)
          << run.out;
    }
  }
}

}  // namespace
}  // namespace nimbel::test
