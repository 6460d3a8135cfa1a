// The POP3 session from the look-up to log-off: resolving and connecting here, the login and
// the transfer in their own files.
#include "retrieval/session.h"

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/address.h"
#include "net/connect.h"
#include "net/resolve.h"
#include "retrieval/dialogue.h"
#include "sys/sockets.h"

namespace nimbel::retrieval {
namespace {

// The address that answered, as the socket knows it.
void ReportConnected(const DialogueSetup& setup, Events& events, const sys::Socket& sock) {
  const auto peer = sys::PeerAddress(sock);
  if (!peer) return;
  events.Connected(net::AddressText(*peer), PortOf(setup.options));
}

void ReportResolved(Events& events, const net::AddressList& addresses,
                    std::chrono::steady_clock::time_point start) {
  events.Timed(Timing::kResolve, Since(start));
  std::vector<std::string> texts;
  for (const auto& address : addresses) texts.push_back(net::AddressText(address));
  events.Resolved(texts);
}

void ReportAttempts(Events& events, const net::ConnectRecord& record) {
  for (const auto& attempt : record) {
    const std::string address = net::AddressText(attempt.address);
    events.Attempted({.address = address, .end = attempt.end, .took = attempt.took});
  }
}

// Resolves and connects: the socket, or the outcome once `events` has been told why.
std::variant<sys::Socket, Outcome> Reach(const DialogueSetup& setup, Events& events) {
  const auto limit = std::chrono::seconds(setup.connect_limit);
  net::AddressList addresses;
  events.Begun(Step::kResolve);
  const auto start = std::chrono::steady_clock::now();
  if (!net::ResolveHost(setup.options.popserver, addresses, limit)) {
    events.Failed({.step = Step::kResolve, .fault = Fault::kNotFound});
    return Outcome::kResolve;
  }
  ReportResolved(events, addresses, start);
  events.Begun(Step::kConnect);
  net::ConnectRecord record;
  sys::Socket sock = net::ConnectFirst(addresses, PortOf(setup.options), limit, &record);
  ReportAttempts(events, record);
  if (!sock.valid()) {
    events.Failed({.step = Step::kConnect, .fault = Fault::kNoAnswer});
    return Outcome::kConnect;
  }
  ReportConnected(setup, events, sock);
  return sock;
}

SessionResult Finish(Dialogue& d) {
  d.result.delivered = d.delivery.delivered;
  d.result.delivered_bytes = d.delivery.delivered_bytes;
  static_cast<void>(OutputOk(d));
  return std::move(d.result);
}

}  // namespace

SessionResult RunDialogue(const DialogueSetup& setup, Events& events) {
  const auto start = std::chrono::steady_clock::now();
  auto reached = Reach(setup, events);
  if (const auto* outcome = std::get_if<Outcome>(&reached)) {
    events.Timed(Timing::kWhole, Since(start));
    return {.outcome = *outcome};
  }
  const Options& options = setup.options;
  Dialogue d{.options = options,
             .events = events,
             .connection =
                 net::MakeConnection(std::get<sys::Socket>(std::move(reached)), setup.idle_limit),
             .mode = setup.mode};
  d.secrets.push_back(options.password);
  for (std::string& secret : delivery::MailServerSecrets(options.delivery)) {
    d.secrets.push_back(std::move(secret));
  }
  if (options.tls != TlsMode::kImplicit || SecureConnection(d)) {
    if (LogIn(d)) CountAndRetrieve(d);
  }
  if (d.mode == Mode::kCheck) EndCheck(d);
  events.Timed(Timing::kWhole, Since(start));
  return Finish(d);
}

}  // namespace nimbel::retrieval
