// The TLS layer: the fingerprint notation, the handshake's checks and limit, and the line reader
// over TLS against a small TLS peer on loopback.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "net/duplex.h"
#include "support/connection_fixture.h"
#include "support/loopback.h"

namespace nimbel::net {
using test::Fd;
namespace {

// Checks the fingerprint parser, then runs StartTls, the line reader, sending and closing over
// real loopback sockets. In most connection tests a TlsPeer takes the server end and plays a
// script on its own thread, while the test wraps the client end in a Connection. The peer has to
// exist before StartTls is called, because the handshake needs both sides running. PeerIdentity is
// shared by both threads: the peer presents its certificate, and the tests pin its fingerprint or
// a changed copy. Time bounds are chosen so that another limit running out cannot pass for the one
// under test.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Takes two digits a step and puts a colon before each pair but the first, so "001122" becomes
// "00:11:22".
std::string WithColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

TEST(Fingerprint, AcceptsHexInEitherCaseWithOrWithoutColons) {
  const auto plain = ParseFingerprint(kHex);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0], 0x00);
  EXPECT_EQ((*plain)[10], 0xaa);
  EXPECT_EQ((*plain)[31], 0xff);
  EXPECT_EQ(ParseFingerprint(WithColons(kHex)), plain);
  // Repeats the lower-case half of kHex, so byte 26 (16 + 10) now comes from "aa" where the plain
  // text has "AA". Both cases are thus read at the same place.
  EXPECT_EQ((*ParseFingerprint(kHex.substr(0, 32) + kHex.substr(0, 32)))[26], 0xaa);
}

TEST(Fingerprint, RefusesAnythingButThirtyTwoBytesOfHex) {
  // Besides the empty text: 31 bytes, 33 bytes, an odd 63 digits, a bad first digit at the right
  // length, a space in place of the last digit, and a valid fingerprint behind a label. The wrong
  // characters keep the length at 64, so a length check alone would let them pass.
  const std::vector<std::string> bad = {"",
                                        kHex.substr(2),
                                        kHex + "00",
                                        kHex.substr(1),
                                        "g" + kHex.substr(1),
                                        kHex.substr(0, 63) + " ",
                                        "SHA256 Fingerprint=" + WithColons(kHex)};
  for (const auto& text : bad) EXPECT_FALSE(ParseFingerprint(text).has_value()) << text;
}

TEST(StartTls, RefusesAConnectionWithoutASocket) {
  Connection c;
  EXPECT_EQ(StartTls(c, {"127.0.0.1", "", ""}), TlsResult::kFailed);
  EXPECT_FALSE(c.tls);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A throw-away EC key and self-signed certificate, made in memory.
struct Identity {
  // Members are initialised before the constructor's body runs, so the key is ready when the body
  // puts it into the certificate and signs with it.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  Identity() {
    // The version field counts from zero: 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The offsets are seconds from now, so the certificate is valid for one hour from the moment
    // it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This pointer belongs to the certificate and must not be freed. The same name is set as
    // issuer below, which is why the report test expects "CN=peer" for both.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above; a later change to one
    // of them would make it wrong.
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Hashes the DER form of the certificate with SHA-256 and writes upper-case hex with colons: 32
  // bytes give 64 digits and 31 colons, 95 characters. The buffer of three holds two digits and
  // the terminating zero.
  std::string Fingerprint() const {
    unsigned char digest[32];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
      std::snprintf(two, sizeof two, "%02X", digest[i]);
      hex += (i ? ":" : "") + std::string(two);
    }
    return hex;
  }
};

// A function-local static is built once even when the peer's thread and the test ask at the same
// time. Both therefore see the same certificate, without which the pinned fingerprint would not
// match.
const Identity& PeerIdentity() {
  static const Identity identity;
  return identity;
}

using Piece = std::variant<std::string, std::chrono::milliseconds>;
// kDrop closes the socket with no close_notify before it, so the client sees a bare end of the
// stream.
enum class Ending { kCloseNotify, kDrop, kSilent };

// The server end of a loopback pair speaking TLS on a thread: the handshake, the pieces in
// order (pausing at durations), then the ending. kSilent reads until the client closes (5 s),
// and ReadEnd tells how that read ended; the peer never sends a close_notify of its own then.
class TlsPeer {
 public:
  // Takes the server end out of the pair, so a test must not use pair.server afterwards.
  TlsPeer(test::LoopbackPair& pair, std::vector<Piece> pieces, Ending ending)
      : fd_(std::move(pair.server)) {
    // Set before the thread starts, so it bounds the reads of the handshake too. Without it a
    // client that neither sends nor closes would block the thread, and the join in ReadEnd with
    // it.
    timeval limit{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Started last, when the descriptor and read_end_ are ready for Serve. The pieces move into
    // the closure because the constructor's parameter is gone before the thread is done with them.
    thread_ = std::thread([this, pieces = std::move(pieces), ending] { Serve(pieces, ending); });
  }
  // Destroying a std::thread that is still joinable ends the program, and Serve uses the members
  // until it returns.
  ~TlsPeer() { ReadEnd(); }
  // The running thread holds this object's address, so the object must stay where it is.
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // Once the peer is done: SSL_get_error of its last read (kSilent), -1 without one.
  int ReadEnd() {
    // The join puts the thread's write of read_end_ before the read below, so a plain int is
    // enough. The check lets a test call this and the destructor call it again.
    if (thread_.joinable()) thread_.join();
    return read_end_;
  }

 private:
  void Serve(const std::vector<Piece>& pieces, Ending ending) {
    // The client may close first: this thread's writes must not kill the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask holds for this thread alone. With SIGPIPE blocked, a write to a closed socket fails
    // with an error instead.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, PeerIdentity().cert);
    SSL_CTX_use_PrivateKey(ctx, PeerIdentity().key);
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd leaves the descriptor with its owner: SSL_free does not close it, the reset at
    // the end does.
    SSL_set_fd(ssl, fd_.get());
    // After a failed handshake no piece is played and read_end_ stays -1.
    if (SSL_accept(ssl) == 1) read_end_ = Play(ssl, pieces, ending);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    fd_.reset();
  }
  static int Play(SSL* ssl, const std::vector<Piece>& pieces, Ending ending) {
    for (const auto& piece : pieces) {
      if (const auto* bytes = std::get_if<std::string>(&piece)) {
        // The result is ignored because the client may have gone already, as it does after
        // refusing the certificate.
        SSL_write(ssl, bytes->data(), static_cast<int>(bytes->size()));
      } else {
        std::this_thread::sleep_for(std::get<std::chrono::milliseconds>(piece));
      }
    }
    char sink[256];
    if (ending == Ending::kSilent) {
      int n = 0;
      // Discards what arrives until a read returns zero or less. SSL_get_error needs exactly that
      // last result to tell a close_notify from a bare close or a timeout.
      while ((n = SSL_read(ssl, sink, sizeof sink)) > 0) {
      }
      return SSL_get_error(ssl, n);
    }
    // A single call sends this side's close_notify and does not wait for the client's.
    if (ending == Ending::kCloseNotify) SSL_shutdown(ssl);
    return -1;
  }

  Fd fd_;
  int read_end_ = -1;
  std::thread thread_;
};

// Takes lines as the session does, waiting in between, until the connection is closed (10 s).
std::vector<test::Delivery> TakeLines(Connection& c, std::size_t most = SIZE_MAX) {
  return test::Drain(c, most, std::chrono::seconds(10)).lines;
}

// The host is fixed, so a test varies just the fingerprint. An empty one leaves the certificate to
// the system store, as the kUntrusted cases below show.
TlsOptions Pinned(const std::string& fingerprint) { return {"127.0.0.1", "", fingerprint}; }

TEST(TlsLines, LongZeroAndSplitLinesAsOverPlainTcp) {
  // Both endings must give the same lines: the data before an unclean close still counts.
  for (const Ending ending : {Ending::kCloseNotify, Ending::kDrop}) {
    SCOPED_TRACE(ending == Ending::kDrop ? "unclean close" : "close notify");
    test::LoopbackPair pair = test::MakeLoopbackPair();
    ASSERT_TRUE(pair.client.valid());
    // The length is given because a string built from the literal alone would stop at the zero
    // byte.
    const std::string zero("z\0z", 3);
    // The pause falls between CR and LF, so the two reach the reader in separate TLS records and
    // must still count as one line end.
    TlsPeer peer(
        pair,
        {"+OK\r\n" + std::string(5000, 'x') + "\r\n", zero + "\r\n", "split\r", 50ms, "\nlast"},
        ending);
    Connection c = MakeConnection(sys::Socket(pair.client.release()), 5s);
    const std::string pin = PeerIdentity().Fingerprint();
    ASSERT_EQ(StartTls(c, Pinned(pin)), TlsResult::kOk);
    // The flag marks a delivery that came without its line end. The 5000 characters arrive as 4096
    // with the flag and the remaining 904 without it; "last" carries it because the stream ends
    // there.
    const std::vector<test::Delivery> expected = {{"+OK", false},
                                                  {std::string(4096, 'x'), true},
                                                  {std::string(904, 'x'), false},
                                                  {zero, false},
                                                  {"split", false},
                                                  {"last", true}};
    EXPECT_EQ(TakeLines(c), expected);
  }
}

TEST(TlsLines, SilentPeerEndsTheWaitAtTheIdleLimit) {
  test::LoopbackPair pair = test::MakeLoopbackPair();
  ASSERT_TRUE(pair.client.valid());
  // "part" has no line end and the peer keeps the connection open, so nothing but the 300 ms idle
  // limit can deliver it.
  TlsPeer peer(pair, {"+OK\r\npart"}, Ending::kSilent);
  Connection c = MakeConnection(sys::Socket(pair.client.release()), 300ms);
  ASSERT_EQ(StartTls(c, Pinned(PeerIdentity().Fingerprint())), TlsResult::kOk);
  const auto start = Clock::now();
  const std::vector<test::Delivery> expected = {{"+OK", false}, {"part", true}};
  EXPECT_EQ(TakeLines(c), expected);
  // Three seconds is less than the peer's 5 s read limit and the 10 s of TakeLines, so neither of
  // them can have ended the wait.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(c.eof);
}

// A peer that stops reading after the handshake: the send gives up at the idle limit, and the
// reply the peer sent ahead is no answer to it.
TEST(TlsSend, GivesUpOnAPeerThatNeverReads) {
  test::LoopbackPair pair = test::MakeLoopbackPair();
  ASSERT_TRUE(pair.client.valid());
  TlsPeer peer(pair, {"+OK sent ahead\r\n", 1500ms}, Ending::kDrop);
  Connection c = MakeConnection(sys::Socket(pair.client.release()), 300ms);
  ASSERT_EQ(StartTls(c, Pinned(PeerIdentity().Fingerprint())), TlsResult::kOk);
  const auto start = Clock::now();
  // 64 MiB is meant to be far more than the socket buffers take, so the send has to wait for a
  // reader.
  SendText(c, std::string(64 << 20, 's'));
  // The bound lies below the peer's 1500 ms pause: the send must end by its own 300 ms limit and
  // not because the peer closed.
  EXPECT_LT(Clock::now() - start, 1200ms);
  LineBuffer line;
  EXPECT_EQ(ReceiveLine(c, line), LineResult::kClosed);
}

// The end of the connection, and a refused fingerprint after the handshake, send close_notify
// (RFC 8446 section 6.1) without waiting for the peer's, which this peer never sends.
TEST(TlsEnd, SendsCloseNotifyWithoutWaitingForThePeers) {
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "the connection's end" : "a refused fingerprint");
    test::LoopbackPair pair = test::MakeLoopbackPair();
    ASSERT_TRUE(pair.client.valid());
    TlsPeer peer(pair, {"+OK\r\n"}, Ending::kSilent);
    std::string pin = PeerIdentity().Fingerprint();
    // Changes one digit to another valid one, so the text still parses and the refusal comes from
    // the comparison.
    if (!pinned) pin[0] = pin[0] == '0' ? '1' : '0';
    // Held by pointer so that the reset below can end the connection while the peer is still there
    // to be asked.
    auto c = std::make_unique<Connection>(MakeConnection(sys::Socket(pair.client.release()), 5s));
    const auto start = Clock::now();
    if (pinned) {
      ASSERT_EQ(StartTls(*c, Pinned(pin)), TlsResult::kOk);
      const std::vector<test::Delivery> greeting = {{"+OK", false}};
      ASSERT_EQ(TakeLines(*c, 1), greeting);
      c.reset();
    } else {
      EXPECT_EQ(StartTls(*c, Pinned(pin)), TlsResult::kFingerprintMismatch);
    }
    // A client waiting for the peer's close_notify would be held up for seconds, as neither the
    // peer's read limit nor the idle limit runs out before 5 s.
    EXPECT_LT(Clock::now() - start, 1s);
    // Only a received close_notify gives this code; a socket closed without one gives another.
    EXPECT_EQ(peer.ReadEnd(), SSL_ERROR_ZERO_RETURN) << "the peer saw no close_notify";
  }
}

// The socket takes nothing more: the close_notify waits for room, but at most kCloseNotifyLimit.
TEST(TlsEnd, PeerThatNeverReadsHoldsTheCloseAtMostTheLimit) {
  test::LoopbackPair pair = test::MakeLoopbackPair();
  ASSERT_TRUE(pair.client.valid());
  // The peer stays open two seconds past the limit, so its own closing cannot be what releases the
  // client.
  TlsPeer peer(pair, {kCloseNotifyLimit + 2s}, Ending::kDrop);
  // The idle limit is far above the bound checked below, so it cannot be what ends the close.
  Connection c = MakeConnection(sys::Socket(pair.client.release()), 30s);
  ASSERT_EQ(StartTls(c, Pinned(PeerIdentity().Fingerprint())), TlsResult::kOk);
  QueueText(c, std::string(64 << 20, 's'));
  // Sends until a whole round leaves the queue as long as it was. The 20 ms pause gives the kernel
  // time to move data to the peer's side, so that a briefly full buffer is not taken for the end.
  for (std::size_t before = 0; before != c.outgoing.size();) {
    before = c.outgoing.size();
    SendQueued(c);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(c.outgoing.empty()) << "the peer took 64 MiB without reading";
  const auto start = Clock::now();
  // Assigning an empty connection ends the old one here, inside the measured time.
  c = Connection();
  EXPECT_LT(Clock::now() - start, kCloseNotifyLimit + 500ms);
  EXPECT_FALSE(c.tls);
}

TEST(TlsHandshake, RefusesWhatIsNotTheTrustedCertificate) {
  struct Case {
    const char* name;
    std::string fingerprint;
    TlsResult result;
  };
  std::string other = PeerIdentity().Fingerprint();
  other[0] = other[0] == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {"self-signed against the system store", "", TlsResult::kUntrusted},
      {"another fingerprint", other, TlsResult::kFingerprintMismatch},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::LoopbackPair pair = test::MakeLoopbackPair();
    ASSERT_TRUE(pair.client.valid());
    TlsPeer peer(pair, {}, Ending::kDrop);
    Connection c = MakeConnection(sys::Socket(pair.client.release()), 5s);
    EXPECT_EQ(StartTls(c, Pinned(k.fingerprint)), k.result);
    EXPECT_FALSE(c.tls);
  }
}

// The report shows the peer's certificate and its fingerprint whatever the verdict, the
// fingerprint as ParseFingerprint reads it; why the chain failed only where it was checked.
TEST(TlsReport, ShowsTheCertificateAlsoWhenItIsRefused) {
  const std::string pin = PeerIdentity().Fingerprint();
  std::string other = pin;
  other[0] = other[0] == '0' ? '1' : '0';
  // An empty fingerprint has the chain checked, so the library's reason is expected. With a pin
  // the chain is not judged, and verify_error stays empty even on a mismatch.
  const struct {
    const char* name;
    std::string fingerprint;
    TlsResult result;
    const char* verify_error;
  } cases[] = {
      {"self-signed against the system store", "", TlsResult::kUntrusted,
       "self-signed certificate"},
      {"another fingerprint", other, TlsResult::kFingerprintMismatch, ""},
      {"its fingerprint", pin, TlsResult::kOk, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::LoopbackPair pair = test::MakeLoopbackPair();
    ASSERT_TRUE(pair.client.valid());
    TlsPeer peer(pair, {}, Ending::kDrop);
    Connection c = MakeConnection(sys::Socket(pair.client.release()), 5s);
    TlsReport report;
    EXPECT_EQ(StartTls(c, Pinned(k.fingerprint), &report), k.result);
    EXPECT_EQ(report.protocol, "TLSv1.3");
    EXPECT_FALSE(report.cipher.empty());
    // Asserted rather than expected, since the lines below index the first element.
    ASSERT_EQ(report.chain.size(), 1u);
    EXPECT_EQ(report.chain[0].subject, "CN=peer");
    EXPECT_EQ(report.chain[0].issuer, "CN=peer");
    EXPECT_TRUE(std::regex_match(report.chain[0].not_before,
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-9:]{8} UTC")))
        << report.chain[0].not_before;
    EXPECT_EQ(report.chain[0].names, "");
    EXPECT_EQ(report.fingerprint, pin);
    EXPECT_TRUE(ParseFingerprint(report.fingerprint));
    EXPECT_EQ(report.verify_error, k.verify_error);
    // Stays empty for a refusal too: the handshake itself went through, and the verdict is in the
    // result.
    EXPECT_EQ(report.error, "");
  }
}

TEST(TlsReport, APeerThatSpeaksNoTlsShowsNoCertificate) {
  test::LoopbackPair pair = test::MakeLoopbackPair();
  ASSERT_TRUE(pair.client.valid());
  // The plain text lies in the client's receive buffer before StartTls begins, so no thread is
  // needed. The server end stays open, so the failure comes from the bytes and not from a close.
  ASSERT_EQ(::write(pair.server.get(), "+OK plain text\r\n", 16), 16);
  Connection c = MakeConnection(sys::Socket(pair.client.release()), 5s);
  TlsReport report;
  EXPECT_EQ(StartTls(c, Pinned(""), &report), TlsResult::kFailed);
  EXPECT_TRUE(report.chain.empty());
  EXPECT_EQ(report.fingerprint, "");
  EXPECT_FALSE(report.error.empty()) << "the library's words on the failed handshake";
}

// No TlsPeer here: the server end stays open in the pair but nobody reads it, so the client's
// first message goes unanswered until the 300 ms run out.
TEST(TlsHandshake, PeerThatNeverAnswersFailsWithinTheIdleLimit) {
  test::LoopbackPair pair = test::MakeLoopbackPair();
  ASSERT_TRUE(pair.client.valid());
  Connection c = MakeConnection(sys::Socket(pair.client.release()), 300ms);
  const auto start = Clock::now();
  EXPECT_EQ(StartTls(c, Pinned(PeerIdentity().Fingerprint())), TlsResult::kFailed);
  EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace nimbel::net
