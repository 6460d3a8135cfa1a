// The introspection endpoint: one HTTP request per connection, answered with a JSON object.
#include "support/introspection_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "support/sockets.h"

namespace nimbel::test {
namespace {

// Answers token checks over plain HTTP from one background thread, one connection at a time. The
// constructor opens the listener and the stop eventfd, then starts the thread; Serve accepts a
// client, and Answer reads its request, looks the token up and sends the verdict. The eventfd goes
// into every wait, so the destructor's one write ends an idle accept as well as a half-read
// request.
constexpr Millis kRequestLimit{5000};

// The form value of `name` in an application/x-www-form-urlencoded body, decoded.
std::string FormValue(const std::string& body, const std::string& name) {
  // The added "&" lets the first field match like the others and keeps "token" from matching the
  // end of a longer name. It also shifts the result by one, so `at` is where the name starts in
  // `body`: for "token=a" it is 0, and the value starts at 0 + 5 + 1 = 6.
  const std::size_t at = ("&" + body).find("&" + name + "=");
  if (at == std::string::npos) return {};
  std::string value;
  for (std::size_t i = at + name.size() + 1; i < body.size() && body[i] != '&'; ++i) {
    if (body[i] == '%' && i + 2 < body.size()) {
      value += static_cast<char>(std::strtol(body.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      value += body[i] == '+' ? ' ' : body[i];
    }
  }
  return value;
}

// Reads the request's head and its body (by Content-Length); empty on a time-out.
std::string ReadRequest(int fd, int stop_fd, std::string& body) {
  std::string request;
  // One deadline covers the whole request, so a client that sends a few bytes at a time does not
  // extend it.
  const auto deadline = DeadlineAfter(kRequestLimit);
  for (;;) {
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t length_at = request.find("Content-Length: ");
      const std::size_t length =
          length_at == std::string::npos ? 0 : std::strtoul(&request[length_at + 16], nullptr, 10);
      if (request.size() >= head_end + 4 + length) {
        body = request.substr(head_end + 4, length);
        return request.substr(0, head_end);
      }
    }
    if (WaitFor(fd, POLLIN, deadline, stop_fd) != Wait::kReady) return {};
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    request.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

IntrospectionServer::IntrospectionServer(std::vector<std::string> good_tokens, std::string user)
    : good_tokens_(std::move(good_tokens)), user_(std::move(user)) {
  listener_ = ListenLoopback(0);
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  // On failure port_ stays 0 and no thread starts, which is why the destructor tests both before
  // using them.
  if (!listener_.valid() || !stop_.valid()) return;
  port_ = LocalPort(listener_.get());
  thread_ = std::thread([this] { Serve(); });
}

IntrospectionServer::~IntrospectionServer() {
  if (stop_.valid()) {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and also ends a wait that begins after this
    // write. It must come before the join, or an idle Serve would never return.
    static_cast<void>(::write(stop_.get(), &one, sizeof one));
  }
  if (thread_.joinable()) thread_.join();
}

void IntrospectionServer::Serve() {
  for (;;) {
    if (WaitFor(listener_.get(), POLLIN, DeadlineAfter(kUntilClosed), stop_.get()) !=
        Wait::kReady) {
      return;
    }
    const test::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.valid()) Answer(client);
  }
}

void IntrospectionServer::Answer(const test::Fd& client) {
  std::string body;
  if (ReadRequest(client.get(), stop_.get(), body).empty()) return;
  ++requests_;
  const std::string token = FormValue(body, "token");
  const bool good =
      std::find(good_tokens_.begin(), good_tokens_.end(), token) != good_tokens_.end();
  const std::string json = good ? R"({"active":"true","username":")" + user_ + R"("})"
                                : std::string(R"({"active":"false"})");
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
  static_cast<void>(SendWithin(client.get(), reply, kRequestLimit, stop_.get()));
}

}  // namespace nimbel::test
