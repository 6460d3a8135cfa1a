// The authorization code grant with PKCE through a redirect to a listener on 127.0.0.1
// (RFC 8252 section 7.3), or through the redirected address pasted by the user.
#include "oauth/flows.h"
#include "oauth/os.h"
#include "oauth/pkce.h"

namespace nimbel::oauth {
namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::chrono::seconds kClientLimit{10};

struct Request {
  std::string verifier;  // secret until the exchange
  std::string state;
  std::string redirect_uri;
};

void Show(const FlowOptions& options, std::string_view line) {
  if (options.output) options.output(line);
}

std::string AddressOf(const Client& client, const Request& r) {
  std::vector<http::Field> fields = {{"response_type", "code"},
                                     {"client_id", client.client_id},
                                     {"redirect_uri", r.redirect_uri},
                                     {"scope", client.scope},
                                     {"state", r.state},
                                     {"code_challenge", ChallengeOf(r.verifier)},
                                     {"code_challenge_method", "S256"}};
  fields.insert(fields.end(), client.auth_extras.begin(), client.auth_extras.end());
  const char joint = client.auth_url.find('?') == std::string::npos ? '?' : '&';
  return client.auth_url + joint + http::EncodeForm(fields);
}

// The request target of an HTTP request head: "GET /?code=... HTTP/1.1".
std::string TargetOf(std::string_view head) {
  const std::size_t first = head.find(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t second = head.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(head.substr(first + 1, second - first - 1));
}

std::string Page(std::string_view status, std::string_view text) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size() + 2) + "\r\n\r\n" + std::string(text) + "\r\n";
}

std::string PageFor(RedirectKind kind) {
  switch (kind) {
    case RedirectKind::kCode:
      return Page("200 OK", "Nimbel has the authorization. You may close this window.");
    case RedirectKind::kError:
      return Page("200 OK", "The authorization was not given. You may close this window.");
    case RedirectKind::kWrongState:
      return Page("400 Bad Request", "This answer is not for Nimbel's request.");
    default:
      return Page("404 Not Found", "Nothing here.");
  }
}

// One connection to the listener: its redirect judged, and the page that says so sent back.
Redirect ServeOne(const os::Listener& listener, std::string_view state) {
  const os::Descriptor client = os::Accept(listener);
  if (!client.valid()) return {};
  const sys::Deadline limit = sys::Deadline::After(kClientLimit);
  const std::string target = TargetOf(os::ReadHead(client, kHeadLimit, limit));
  const Redirect redirect = target.empty() ? Redirect{} : JudgeRedirect(target, state);
  os::SendAll(client, PageFor(redirect.kind), limit);
  return redirect;
}

bool Final(const Redirect& r) {
  return r.kind == RedirectKind::kCode || r.kind == RedirectKind::kError;
}

// The first redirect with our state, from the listener or pasted; kNotOne at the deadline.
Redirect AwaitRedirect(const os::Listener& listener, const Request& r, const FlowOptions& options,
                       bool& timed_out) {
  const sys::Deadline deadline = sys::Deadline::After(options.loopback_limit);
  int input = options.input;
  std::string pending;
  for (;;) {
    // Lines pasted together are each taken before the next wait.
    const bool pasted = pending.find('\n') != std::string::npos;
    const os::Arrival arrival =
        pasted ? os::Arrival::kInput : os::WaitForArrival(listener, input, deadline);
    if (arrival == os::Arrival::kTimedOut || arrival == os::Arrival::kFailed) {
      timed_out = true;
      return {};
    }
    Redirect got;
    std::string line;
    if (arrival == os::Arrival::kConnection) got = ServeOne(listener, r.state);
    if (arrival == os::Arrival::kInput) {
      const os::InputRead read = os::ReadInputLine(input, pending, line);
      if (read == os::InputRead::kEnded) input = -1;
      if (read == os::InputRead::kLine && !line.empty()) got = JudgeRedirect(line, r.state);
    }
    if (Final(got)) return got;
    if (got.kind == RedirectKind::kWrongState) {
      Show(options, "That answer is not for this request (its state differs); still waiting.");
    }
  }
}

TokenAnswer Exchange(const Client& client, const Request& r, const Redirect& got) {
  if (got.kind == RedirectKind::kError) {
    if (got.value == "access_denied") {
      return {{Failure::kAccessDenied, "The authorization was denied."}, got.value, {}};
    }
    return {{Failure::kRefused, "The authorization endpoint refused: " + got.value}, got.value, {}};
  }
  return RequestTokens(client,
                       {{"grant_type", "authorization_code"},
                        {"code", got.value},
                        {"redirect_uri", r.redirect_uri},
                        {"code_verifier", r.verifier}},
                       sys::Deadline::After(kRequestLimit));
}

}  // namespace

Redirect JudgeRedirect(std::string_view address, std::string_view state) {
  const auto fields = http::QueryOf(address);
  if (!fields) return {};
  const auto code = http::ValueOf(*fields, "code");
  const auto error = http::ValueOf(*fields, "error");
  if (!code && !error) return {};
  if (http::ValueOf(*fields, "state") != std::optional<std::string>(state)) {
    return {RedirectKind::kWrongState, {}};
  }
  if (error) return {RedirectKind::kError, *error};
  return {RedirectKind::kCode, *code};
}

TokenAnswer RunLoopbackFlow(const Client& client, const FlowOptions& options) {
  const auto verifier = RandomText(32);
  const auto state = RandomText(16);
  const os::Listener listener = os::ListenLoopback();
  if (!verifier || !state || listener.port == 0) {
    return {
        {Failure::kRefused, "No listener on 127.0.0.1 could be opened for the browser."}, {}, {}};
  }
  const Request r{*verifier, *state, "http://127.0.0.1:" + std::to_string(listener.port) + "/"};
  const std::string address = AddressOf(client, r);
  Show(options, "To authorize Nimbel, open this address in a browser and sign in:");
  Show(options, address);
  Show(options, "On a machine without a browser, open it elsewhere and paste here the address");
  Show(options, "the browser was sent to (it begins with " + r.redirect_uri + ").");
  if (options.on_address) options.on_address(address);
  bool timed_out = false;
  const Redirect got = AwaitRedirect(listener, r, options, timed_out);
  if (timed_out) return {{Failure::kTimedOut, "No answer came from the browser in time."}, {}, {}};
  return Exchange(client, r, got);
}

}  // namespace nimbel::oauth
