// The Schannel session against OpenSSL test servers on loopback (started by schannel_servers.sh
// with a private CA), through a plain Winsock transport: handshake, verdicts, data, closing.
#include "tls/schannel.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace nimbel::tls {

// Verdicts by name in failure messages.
void PrintTo(HandshakeResult result, std::ostream* out) {
  // Indexed by the enumerator's value, so the order here must follow HandshakeResult's.
  static constexpr const char* kNames[] = {"kOk", "kFailed", "kUntrusted", "kWrongName",
                                           "kFingerprintMismatch"};
  *out << kNames[static_cast<int>(result)];
}

namespace {

using namespace std::chrono_literals;

// A connected blocking socket; every wait is a WSAPoll against the deadline.
class SocketTransport final : public Transport {
 public:
  // Takes over the socket: the destructor closes it, and copying is deleted so that it is closed
  // once.
  explicit SocketTransport(SOCKET s) : s_(s) {}
  ~SocketTransport() override { closesocket(s_); }
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  IoStatus Send(std::string_view bytes, sys::Deadline deadline) override {
    // send may take just part of the bytes, so the rest goes round again. The deadline is one
    // point in time for all rounds, and empty input is done without a wait.
    while (!bytes.empty()) {
      if (!Wait(POLLWRNORM, deadline)) return IoStatus::kTimedOut;
      const int n = send(s_, bytes.data(), static_cast<int>(bytes.size()), 0);
      if (n <= 0) return IoStatus::kFailed;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return IoStatus::kDone;
  }

  IoResult Receive(std::span<char> room, sys::Deadline deadline) override {
    // A false from Wait is reported as a timeout, even where the poll itself failed.
    if (!Wait(POLLRDNORM, deadline)) return {IoStatus::kTimedOut, 0};
    const int n = recv(s_, room.data(), static_cast<int>(room.size()), 0);
    if (n > 0) return {IoStatus::kDone, static_cast<std::size_t>(n)};
    // recv returning 0 is the peer's orderly end of the stream, kept apart from an error.
    return {n == 0 ? IoStatus::kClosed : IoStatus::kFailed, 0};
  }

 private:
  // True when the socket is ready (or failed: the call after says which).
  bool Wait(short events, sys::Deadline deadline) {
    for (;;) {
      WSAPOLLFD p{s_, events, 0};
      const int r = WSAPoll(&p, 1, sys::WaitMillis(deadline));
      if (r > 0) return true;
      // A poll that returns 0 before the deadline has passed is simply repeated.
      if (r < 0 || deadline.passed()) return false;
    }
  }

  SOCKET s_;
};

struct Winsock {
  Winsock() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() { WSACleanup(); }
  bool ok = false;
};

std::unique_ptr<SocketTransport> ConnectLoopback(int port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  // The transport owns the socket before connect is tried, so the early return closes it too.
  auto transport = std::make_unique<SocketTransport>(s);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return nullptr;
  return transport;
}

// A file that can't be opened reads as empty text. A missing port file thus becomes port 0 in
// Start, where the connection fails.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line's text, without its end.
std::string FirstLine(const std::string& text) {
  // Without a line end, find_first_of gives npos and substr keeps the whole text.
  return text.substr(0, text.find_first_of("\r\n"));
}

// s_server -msg marks what it received with "<<<".
bool ReceivedCloseNotify(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("<<<", 0) == 0 && line.find("close_notify") != std::string::npos) return true;
  }
  return false;
}

class SchannelLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("NIMBEL_TLS_DIR");
    // Without the servers the tests are skipped, not failed; a skip in SetUp also keeps the test
    // body from running.
    if (dir == nullptr)
      GTEST_SKIP() << "NIMBEL_TLS_DIR unset: schannel_servers.sh starts the servers";
    ASSERT_TRUE(winsock_.ok);
    dir_ = dir;
  }

  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // A session with `server` (its port in SERVER.port) under `options`; the verdict.
  HandshakeResult Start(const std::string& server, const ClientOptions& options) {
    // Assigning the new transport destroys the previous one and closes its socket, so one test can
    // start several sessions in turn.
    transport_ = ConnectLoopback(std::atoi(FirstLine(ReadText(File(server + ".port"))).c_str()));
    if (!transport_) return HandshakeResult::kFailed;
    return StartSession(session_, *transport_, options, sys::Deadline::After(20s));
  }

  // Bytes received until `size` of them have come, the session closed or 20 s passed.
  std::string ReceiveAtLeast(std::size_t size) {
    std::string got;
    const auto deadline = sys::Deadline::After(20s);
    std::array<char, 1000> room;
    while (got.size() < size) {
      const IoResult r = SessionReceive(session_, *transport_, room, deadline);
      // Whatever came before a close, error or timeout is still returned, so the caller's
      // comparison shows the partial text.
      if (r.status != IoStatus::kDone) break;
      got.append(room.data(), r.bytes);
    }
    return got;
  }

  // Declared first, so destroyed last: transport_ must close its socket before WSACleanup runs.
  Winsock winsock_;
  std::string dir_;
  std::unique_ptr<SocketTransport> transport_;
  SchannelSession session_;
};

TEST_F(SchannelLoopback, TradesDataBothWaysWithTheCaFileAndEndsWithCloseNotify) {
  const std::string ca = File("ca.pem");
  ASSERT_EQ(Start("closing", {"localhost", ca, ""}), HandshakeResult::kOk);
  const std::string_view protocol = SessionProtocol(session_);
  EXPECT_TRUE(protocol == "TLS 1.2" || protocol == "TLS 1.3") << protocol;
  std::cout << "negotiated: " << protocol << '\n';

  // The server sends back each line reversed: three lines in one record, three records back.
  const auto deadline = sys::Deadline::After(20s);
  ASSERT_EQ(SessionSend(session_, *transport_, "Nimbel\nover\nSchannel\n", deadline),
            IoStatus::kDone);
  // 21 is 7 + 5 + 9, the three lines with their newlines.
  EXPECT_EQ(ReceiveAtLeast(21), "lebmiN\nrevo\nlennahcS\n");
  // The 9002-byte reply is larger than the 1000-byte room, so it takes at least ten receives, and
  // bytes left from one must carry over to the next. The "y" moving from end to front shows that
  // the line was reversed whole.
  const std::string line(9000, 'x');
  ASSERT_EQ(SessionSend(session_, *transport_, line + "y\n", deadline), IoStatus::kDone);
  EXPECT_EQ(ReceiveAtLeast(9002), "y" + line + "\n");
  // With the replies read in full, nothing may be left waiting in the session.
  EXPECT_FALSE(SessionPending(session_));

  ASSERT_EQ(CloseSession(session_, *transport_, deadline), IoStatus::kDone);
  EXPECT_EQ(SessionSend(session_, *transport_, "late\n", deadline), IoStatus::kFailed);
  std::string log;
  // The log is written by another process and may lag behind the close, so it is read again every
  // 100 ms, up to 100 times, or about 10 s.
  for (int i = 0; i < 100 && !ReceivedCloseNotify(log); ++i) {
    std::this_thread::sleep_for(100ms);
    log = ReadText(File("closing.log"));
  }
  EXPECT_TRUE(ReceivedCloseNotify(log)) << log;
}

TEST_F(SchannelLoopback, JudgesEveryCertificateBeforeAnyData) {
  const std::string ca = File("ca.pem"), other = File("other-ca.pem");
  const std::string pin = FirstLine(ReadText(File("leaf.sha256")));
  std::string wrong_pin = pin;
  // The last digit is changed to a different hex digit, so the pin stays well formed and just its
  // value is wrong.
  wrong_pin.back() = wrong_pin.back() == '0' ? '1' : '0';
  const struct {
    const char* server;
    const char* host;
    std::string cafile;
    std::string fingerprint;
    HandshakeResult expected;
  } cases[] = {
      {"direct", "localhost", ca, "", HandshakeResult::kOk},
      {"direct", "LocalHost", ca, "", HandshakeResult::kOk},
      {"direct", "127.0.0.1", ca, "", HandshakeResult::kOk},  // by its iPAddress entry
      {"chain", "localhost", ca, "", HandshakeResult::kOk},   // through the intermediate sent
      {"direct", "wrong.example", ca, "", HandshakeResult::kWrongName},
      {"direct", "127.0.0.2", ca, "", HandshakeResult::kWrongName},
      {"direct", "localhost", other, "", HandshakeResult::kUntrusted},
      {"direct", "localhost", "", "", HandshakeResult::kUntrusted},   // the system store
      {"partial", "localhost", ca, "", HandshakeResult::kUntrusted},  // intermediate not sent
      {"direct", "localhost", File("missing.pem"), "", HandshakeResult::kFailed},
      {"direct", "wrong.example", "", pin, HandshakeResult::kOk},  // the pin replaces both checks
      {"direct", "localhost", ca, wrong_pin, HandshakeResult::kFingerprintMismatch},
      {"direct", "localhost", ca, "not hex", HandshakeResult::kFingerprintMismatch},
  };
  // Every row makes its own connection. The two rows with a bad pin use a host and CA file that
  // pass without one, so the pin alone decides them, and text that isn't hex counts as a mismatch,
  // not as a failed handshake.
  for (const auto& c : cases) {
    EXPECT_EQ(Start(c.server, {c.host, c.cafile, c.fingerprint}), c.expected)
        << c.server << " as " << c.host << ", cafile " << c.cafile << ", fingerprint "
        << c.fingerprint;
  }
}

}  // namespace
}  // namespace nimbel::tls
