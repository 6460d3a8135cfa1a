// The authorization code grant with PKCE through a redirect to a listener on 127.0.0.1
// (RFC 8252 section 7.3), or through the redirected address pasted by the user.
#include "oauth/flows.h"
#include "oauth/pkce.h"
#include "sys/sockets.h"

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

// What the client sent up to the end of its request head (a blank line), at most kHeadLimit
// bytes; what it had sent when the deadline passed or it closed.
std::string ReadHead(const sys::Socket& client, const sys::Deadline& deadline) {
  std::string head;
  char chunk[2048];
  while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos &&
         head.find("\n\n") == std::string::npos) {
    if (sys::WaitSocket(client, sys::Interest::kRead, deadline).status != sys::WaitStatus::kReady)
      break;
    const sys::IoResult got = sys::Receive(client, chunk);
    if (got.status == sys::IoStatus::kWouldBlock) continue;
    if (got.status != sys::IoStatus::kDone) break;
    head.append(chunk, got.bytes);
  }
  return head;
}

// Sends `bytes`, giving up at the deadline or when the browser is gone.
void SendAll(const sys::Socket& client, std::string_view bytes, const sys::Deadline& deadline) {
  while (!bytes.empty()) {
    const sys::IoResult sent = sys::Send(client, bytes);
    if (sent.status == sys::IoStatus::kDone) {
      bytes.remove_prefix(sent.bytes);
      continue;
    }
    if (sent.status != sys::IoStatus::kWouldBlock) return;
    if (sys::WaitSocket(client, sys::Interest::kWrite, deadline).status != sys::WaitStatus::kReady)
      return;
  }
}

// One connection to a listener: its redirect judged, and the page that says so sent back.
Redirect ServeOne(const sys::Socket& listener, std::string_view state) {
  const sys::Socket client = sys::Accept(listener);
  if (!client.valid()) return {};
  const sys::Deadline limit = sys::Deadline::After(kClientLimit);
  const std::string target = TargetOf(ReadHead(client, limit));
  const Redirect redirect = target.empty() ? Redirect{} : JudgeRedirect(target, state);
  SendAll(client, PageFor(redirect.kind), limit);
  return redirect;
}

enum class InputRead { kLine, kPartial, kEnded };

// Reads what `input` has (once readable) into `pending`, and moves its first line (without
// its line end) into `line`: kLine then; kEnded when the input has ended or failed.
InputRead ReadInputLine(sys::NativeHandle input, std::string& pending, std::string& line) {
  bool more = true;  // a line already pending is taken without reading, which could block
  if (pending.find('\n') == std::string::npos) {
    char chunk[4096];
    const sys::ReadResult got = sys::Read(input, chunk);
    more = got.error == 0 && got.size > 0;
    pending.append(chunk, more ? got.size : 0);
  }
  const std::size_t lf = pending.find('\n');
  if (lf != std::string::npos) {
    line = pending.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pending.erase(0, lf + 1);
    return InputRead::kLine;
  }
  if (more) return InputRead::kPartial;
  // An address piped in without a line end is still a line.
  if (pending.empty()) return InputRead::kEnded;
  line = std::move(pending);
  pending.clear();
  return InputRead::kLine;
}

bool Final(const Redirect& r) {
  return r.kind == RedirectKind::kCode || r.kind == RedirectKind::kError;
}

// The listeners on 127.0.0.1 and ::1 at one port; the IPv6 one only where the system has it.
struct Listeners {
  std::vector<sys::Socket> sockets;
  std::uint16_t port = 0;
};

Listeners ListenOnLoopback() {
  sys::Listening v4 = sys::ListenLoopback(sys::Family::kIpv4);
  if (!v4.socket.valid()) return {};
  Listeners listeners;
  listeners.port = v4.port;
  listeners.sockets.push_back(std::move(v4.socket));
  // A browser that resolves "localhost" to ::1 first still finds us.
  sys::Listening v6 = sys::ListenLoopback(sys::Family::kIpv6, listeners.port);
  if (v6.socket.valid()) listeners.sockets.push_back(std::move(v6.socket));
  return listeners;
}

// One line from the input, judged; kNotOne for an empty or partial one.
Redirect FromInput(sys::NativeHandle& input, std::string& pending, std::string_view state) {
  std::string line;
  const InputRead read = ReadInputLine(input, pending, line);
  if (read == InputRead::kEnded) input = sys::kNoHandle;
  if (read == InputRead::kLine && !line.empty()) return JudgeRedirect(line, state);
  return {};
}

// The first redirect with our state, from a listener or pasted; timed_out at the deadline.
Redirect AwaitRedirect(const Listeners& listeners, const Request& r, const FlowOptions& options,
                       bool& timed_out) {
  const sys::Deadline deadline = sys::Deadline::After(options.loopback_limit);
  sys::NativeHandle input = options.input;
  std::string pending;
  for (;;) {
    Redirect got;
    // Lines pasted together are each taken before the next wait.
    if (pending.find('\n') != std::string::npos) {
      got = FromInput(input, pending, r.state);
    } else {
      const sys::ReadableAmong ready = sys::WaitReadable(listeners.sockets, input, deadline);
      if (ready.status != sys::WaitStatus::kReady) {
        timed_out = true;
        return {};
      }
      for (std::size_t i = 0; i < ready.sockets.size() && !Final(got); ++i) {
        if (ready.sockets[i]) got = ServeOne(listeners.sockets[i], r.state);
      }
      if (ready.handle && !Final(got)) got = FromInput(input, pending, r.state);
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
  const Listeners listeners = ListenOnLoopback();
  if (!verifier || !state || listeners.port == 0) {
    return {
        {Failure::kRefused, "No listener on 127.0.0.1 could be opened for the browser."}, {}, {}};
  }
  const Request r{*verifier, *state, "http://127.0.0.1:" + std::to_string(listeners.port) + "/"};
  const std::string address = AddressOf(client, r);
  Show(options, "To authorize Nimbel, open this address in a browser and sign in:");
  Show(options, address);
  Show(options, "On a machine without a browser, open it elsewhere and paste here the address");
  Show(options, "the browser was sent to (it begins with " + r.redirect_uri + ").");
  if (options.on_address) options.on_address(address);
  bool timed_out = false;
  const Redirect got = AwaitRedirect(listeners, r, options, timed_out);
  if (timed_out) return {{Failure::kTimedOut, "No answer came from the browser in time."}, {}, {}};
  return Exchange(client, r, got);
}

}  // namespace nimbel::oauth
