// The device flow and the loopback flow against the scripted endpoint, playing the user.
#include "oauth/flows.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "oauth/pkce.h"
#include "oauth/secrets.h"
#include "support/sockets.h"
#include "support/token_server.h"

namespace nimbel::oauth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ErrorJson;
using test::ScriptedReply;
using test::TokenJson;
using test::TokenServer;
using test_secrets::ExpectNoSecret;

// Runs both sign-in flows against a TokenServer that answers from a script and keeps the requests
// it got, with the test acting as the user. ClientOf prepares either flow: the device address is
// filled for one and empty for the other. A Recorder takes the output and the waits, so polling
// costs no real time. In the loopback flow on_address receives the sign-in address; Read takes
// state and port from it, and the redirect then comes back through Visit or as a pasted line.
// JudgeRedirect is also checked alone.
Client ClientOf(const TokenServer& server, bool device) {
  Client c;
  c.provider = "custom";
  c.client_id = "nimbel-test";
  c.client_secret = "CS-secret";
  c.device_url = device ? server.url("device") : "";
  c.auth_url = "https://auth.invalid/authorize";  // only the "browser" goes there
  c.token_url = server.url("token");
  c.scope = "pop offline_access";
  return c;
}

// Records the lines and the waits instead of sleeping.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<milliseconds> waits;
  // The callbacks hold this object's address, so the Recorder must stay in place until the flow
  // has returned. Each line is copied, as a view need not outlive the call.
  FlowOptions Options() {
    FlowOptions o;
    o.output = [this](std::string_view line) { lines.emplace_back(line); };
    o.sleep = [this](milliseconds wait) { waits.push_back(wait); };
    return o;
  }
};

// Both numbers are seconds: DeviceJson(600, 2) ends in "expires_in":600,"interval":2.
std::string DeviceJson(int expires_in, int interval) {
  return R"({"device_code":"DC-secret","user_code":"WDJB-MJHT",)"
         R"("verification_uri":"https://example.com/device","expires_in":)" +
         std::to_string(expires_in) + R"(,"interval":)" + std::to_string(interval) + "}";
}

TEST(RunDeviceFlow, PollsAtTheIntervalAndSlowsDownWhenTold) {
  TokenServer server({{200, DeviceJson(600, 2)},
                      {400, ErrorJson("authorization_pending")},
                      {400, ErrorJson("slow_down")},
                      {400, ErrorJson("authorization_pending")},
                      {200, TokenJson("AT-secret-1", 3600, "RT-secret-1")}});
  Recorder rec;
  const TokenAnswer answer = RunDeviceFlow(ClientOf(server, true), rec.Options());
  ASSERT_EQ(answer.error.kind, Failure::kNone) << answer.error.message;
  EXPECT_EQ(answer.tokens.access_token, "AT-secret-1");
  EXPECT_EQ(answer.tokens.refresh_token, "RT-secret-1");
  // A wait comes before each of the four polls. The interval of 2 s holds after
  // authorization_pending; slow_down adds 5 s, and the 7 s then stay for the rest of the run.
  EXPECT_EQ(rec.waits, (std::vector<milliseconds>{seconds(2), seconds(2), seconds(7), seconds(7)}));
  const auto requests = server.requests();
  // One request for the device code and four polls.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].at("scope"), "pop offline_access");
  EXPECT_EQ(requests[0].count("client_secret"), 0u);  // the device endpoint never gets it
  EXPECT_EQ(requests[4].at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(requests[4].at("device_code"), "DC-secret");
  EXPECT_EQ(requests[4].at("client_secret"), "CS-secret");
  std::string screen;
  for (const auto& line : rec.lines) screen += line + "\n";
  EXPECT_NE(screen.find("https://example.com/device"), std::string::npos) << screen;
  EXPECT_NE(screen.find("WDJB-MJHT"), std::string::npos) << screen;
  ExpectNoSecret(rec.lines);
}

TEST(RunDeviceFlow, EndsEachWayWithItsFailure) {
  const struct {
    const char* name;
    std::vector<ScriptedReply> script;
    Failure kind;
  } kCases[] = {
      {"denied",
       {{200, DeviceJson(600, 1)}, {400, ErrorJson("access_denied")}},
       Failure::kAccessDenied},
      {"expired",
       {{200, DeviceJson(600, 1)}, {400, ErrorJson("expired_token")}},
       Failure::kExpired},
      // Pending until expires_in is used up: the polling stops by itself.
      {"ran out",
       {{200, DeviceJson(9, 2)}, {400, ErrorJson("authorization_pending")}},
       Failure::kExpired},
      {"other error",
       {{200, DeviceJson(600, 1)}, {401, ErrorJson("invalid_client")}},
       Failure::kRefused},
      {"device refused", {{400, ErrorJson("invalid_scope")}}, Failure::kRefused},
      {"device html", {{200, "<html>sign in</html>"}}, Failure::kNonsense},
      {"token html",
       {{200, DeviceJson(600, 1)}, {502, "<html>bad gateway</html>"}},
       Failure::kNonsense},
  };
  for (const auto& c : kCases) {
    TokenServer server(c.script);
    Recorder rec;
    const TokenAnswer answer = RunDeviceFlow(ClientOf(server, true), rec.Options());
    EXPECT_EQ(answer.error.kind, c.kind) << c.name << ": " << answer.error.message;
    EXPECT_FALSE(answer.error.message.empty()) << c.name;
    milliseconds waited{0};
    for (const auto w : rec.waits) waited += w;
    // The bound comes from the "ran out" case: with 9 s to live and an interval of 2 s, four waits
    // make 8 s and a fifth would make 10 s. The other cases use an interval of 1 s or do not get
    // as far as polling.
    EXPECT_LE(waited, seconds(9)) << c.name;
    // The error message is shown to the user as well, so it goes through the same check as the
    // lines.
    rec.lines.push_back(answer.error.message);
    ExpectNoSecret(rec.lines);
  }
}

// A browser's request to the listener; the status line of the page it got.
std::string Visit(std::uint16_t port, const std::string& target) {
  const test::Fd fd = test::ConnectLoopback(port);
  // Failures come back as text, so they show up in the comparison of the pages instead of ending
  // the browser thread.
  if (!fd.valid()) return "no connection";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (!test::SendWithin(fd.get(), request, milliseconds(3000), -1)) return "not sent";
  std::string page;
  char chunk[1024];
  // Reads until the listener closes or stays quiet for 3 s; the deadline starts anew for each
  // chunk.
  while (test::WaitFor(fd.get(), POLLIN, test::DeadlineAfter(milliseconds(3000)), -1) ==
         test::Wait::kReady) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    page.append(chunk, static_cast<std::size_t>(n));
  }
  // With no line end in the page, find gives npos and the whole text is returned.
  return page.substr(0, page.find("\r\n"));
}

struct Sent {
  std::uint16_t port = 0;
  std::string state;
  std::string challenge;
  std::string redirect_uri;
};

Sent Read(const std::string& address) {
  // An address without a readable query gives an empty list, and each missing field becomes an
  // empty string.
  const auto fields = http::QueryOf(address).value_or(std::vector<http::Field>{});
  Sent s;
  s.state = http::ValueOf(fields, "state").value_or("");
  s.challenge = http::ValueOf(fields, "code_challenge").value_or("");
  s.redirect_uri = http::ValueOf(fields, "redirect_uri").value_or("");
  EXPECT_EQ(http::ValueOf(fields, "code_challenge_method"), "S256");
  const std::string port = s.redirect_uri.substr(s.redirect_uri.rfind(':') + 1);
  s.port = static_cast<std::uint16_t>(std::stoi(port));
  return s;
}

TEST(RunLoopbackFlow, TakesTheOneRedirectWithOurStateAndSendsTheVerifier) {
  TokenServer server({{200, TokenJson("AT-secret-1", 3600, "RT-secret-1")}});
  Recorder rec;
  FlowOptions options = rec.Options();
  Sent sent;
  std::vector<std::string> pages;
  std::thread browser;
  options.on_address = [&](const std::string& address) {
    sent = Read(address);
    // The visits need a thread of their own, since the flow can answer them only after this
    // callback has returned.
    browser = std::thread([&] {
      // The order matters: the first two requests must be turned away with the listener still
      // open, and the third ends the flow.
      pages.push_back(Visit(sent.port, "/favicon.ico"));
      pages.push_back(Visit(sent.port, "/?code=CODE-secret&state=forged"));
      pages.push_back(Visit(sent.port, "/?code=CODE-secret&state=" + sent.state));
    });
  };
  const TokenAnswer answer = RunLoopbackFlow(ClientOf(server, false), options);
  // The thread writes to pages, so it has to be finished before they are compared.
  browser.join();
  ASSERT_EQ(answer.error.kind, Failure::kNone) << answer.error.message;
  EXPECT_EQ(answer.tokens.access_token, "AT-secret-1");
  EXPECT_EQ(pages, (std::vector<std::string>{"HTTP/1.1 404 Not Found", "HTTP/1.1 400 Bad Request",
                                             "HTTP/1.1 200 OK"}));
  const auto requests = server.requests();
  // The forged redirect carried the same code, but it must not lead to a request to the token
  // endpoint.
  ASSERT_EQ(requests.size(), 1u);
  const auto& exchange = requests[0];
  EXPECT_EQ(exchange.at("grant_type"), "authorization_code");
  EXPECT_EQ(exchange.at("code"), "CODE-secret");
  EXPECT_EQ(exchange.at("redirect_uri"), sent.redirect_uri);
  // Hashing the verifier that was sent must give the challenge from the sign-in address, which
  // ties the exchange to this very run.
  EXPECT_EQ(ChallengeOf(exchange.at("code_verifier")), sent.challenge);
  EXPECT_TRUE(sent.redirect_uri.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(rec.lines.back().find("state differs") != std::string::npos, true);
  ExpectNoSecret(rec.lines);
}

// The redirected address pasted on the input, for a machine without a browser.
TEST(RunLoopbackFlow, TakesAPastedAddressAndEndsOnADenialOrTheLimit) {
  const struct {
    const char* name;
    std::string query;  // after "?", with STATE replaced; empty: nothing is pasted
    Failure kind;
  } kCases[] = {
      {"code", "code=CODE-secret&state=STATE", Failure::kNone},
      {"denied", "error=access_denied&state=STATE", Failure::kAccessDenied},
      {"nothing", "", Failure::kTimedOut},
  };
  for (const auto& c : kCases) {
    TokenServer server({{200, TokenJson("AT-secret-1", 3600)}});
    // The pipe plays the terminal. The test keeps the write end open, so in the "nothing" case the
    // input stays silent rather than reaching its end.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const test::Fd read_end(ends[0]);
    test::Fd write_end(ends[1]);
    Recorder rec;
    FlowOptions options = rec.Options();
    options.input = read_end.get();
    // Ends the "nothing" case after half a second; the other two have their line waiting in the
    // pipe by then.
    options.loopback_limit = milliseconds(500);
    options.on_address = [&](const std::string& address) {
      const Sent sent = Read(address);
      std::string query = c.query;
      // The state is new for each run and known only once the address has arrived, so it replaces
      // the five letters here.
      if (const auto at = query.find("STATE"); at != std::string::npos) {
        query.replace(at, 5, sent.state);
      }
      // The first line is no redirect and must be passed over, with the reading going on to the
      // next one.
      const std::string line = "wrong-line\n" + sent.redirect_uri + "?" + query + "\n";
      if (!query.empty()) {
        EXPECT_EQ(::write(write_end.get(), line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
      }
    };
    const TokenAnswer answer = RunLoopbackFlow(ClientOf(server, false), options);
    EXPECT_EQ(answer.error.kind, c.kind) << c.name << ": " << answer.error.message;
    // Only a code is exchanged; after a denial or the time limit the token endpoint is not asked.
    EXPECT_EQ(server.requests().size(), c.kind == Failure::kNone ? 1u : 0u) << c.name;
    ExpectNoSecret(rec.lines);
  }
}

TEST(JudgeRedirect, NeedsOurStateForACodeOrAnError) {
  // The state is judged before the code or the error, so a missing or different one gives
  // kWrongState with no value, even for a denial. The order of the fields does not matter, and the
  // value is decoded: "c%2F1" becomes "c/1". Text with neither a code nor an error is not a
  // redirect at all.
  const struct {
    const char* address;
    RedirectKind kind;
    const char* value;
  } kCases[] = {
      {"/?code=c1&state=s1", RedirectKind::kCode, "c1"},
      {"http://127.0.0.1:4/?state=s1&code=c%2F1", RedirectKind::kCode, "c/1"},
      {"/?code=c1&state=s2", RedirectKind::kWrongState, ""},
      {"/?code=c1", RedirectKind::kWrongState, ""},
      {"/?error=access_denied&state=s2", RedirectKind::kWrongState, ""},
      {"/?error=access_denied&state=s1", RedirectKind::kError, "access_denied"},
      {"/favicon.ico", RedirectKind::kNotOne, ""},
      {"hello", RedirectKind::kNotOne, ""},
  };
  for (const auto& c : kCases) {
    const Redirect r = JudgeRedirect(c.address, "s1");
    EXPECT_EQ(r.kind, c.kind) << c.address;
    EXPECT_EQ(r.value, c.value) << c.address;
  }
}

}  // namespace
}  // namespace nimbel::oauth
