// The dialogue's events handed to every presenter in turn.
#include "present/session.h"

#include <array>

#include "present/log_events.h"
#include "present/progress_screen.h"

namespace nimbel::present {
namespace {

// Passes each event to the screen first, then to the log.
class Both : public retrieval::Events {
 public:
  Both(retrieval::Events& first, retrieval::Events& second) : all_{&first, &second} {}
  void Begun(retrieval::Step step) override {
    for (auto* e : all_) e->Begun(step);
  }
  void Succeeded(retrieval::Step step) override {
    for (auto* e : all_) e->Succeeded(step);
  }
  void Failed(const retrieval::Failure& failure) override {
    for (auto* e : all_) e->Failed(failure);
  }
  void Connected(std::string_view address, std::uint16_t port) override {
    for (auto* e : all_) e->Connected(address, port);
  }
  void Counted(const retrieval::Count& count) override {
    for (auto* e : all_) e->Counted(count);
  }
  void Noticed(retrieval::Notice notice, std::string_view subject) override {
    for (auto* e : all_) e->Noticed(notice, subject);
  }
  void MessageBegun(std::int32_t number) override {
    for (auto* e : all_) e->MessageBegun(number);
  }
  void MessageDelivered(std::int32_t number, std::uint64_t bytes) override {
    for (auto* e : all_) e->MessageDelivered(number, bytes);
  }
  void Waiting() override {
    for (auto* e : all_) e->Waiting();
  }
  void Resolved(std::span<const std::string> addresses) override {
    for (auto* e : all_) e->Resolved(addresses);
  }
  void Attempted(const retrieval::Attempt& attempt) override {
    for (auto* e : all_) e->Attempted(attempt);
  }
  void Replied(retrieval::Step step, std::string_view reply) override {
    for (auto* e : all_) e->Replied(step, reply);
  }
  void Listed(const retrieval::CapaList& capa) override {
    for (auto* e : all_) e->Listed(capa);
  }
  void Secured(net::TlsResult result, const net::TlsReport& report) override {
    for (auto* e : all_) e->Secured(result, report);
  }
  void Timed(retrieval::Timing what, std::chrono::microseconds took) override {
    for (auto* e : all_) e->Timed(what, took);
  }

 private:
  std::array<retrieval::Events*, 2> all_;
};

}  // namespace

retrieval::SessionResult RunSession(Session& session) {
  ProgressScreen screen(session.console, session.options.popserver);
  LogEvents log(session.log, session.options.popserver);
  Both both(screen, log);
  const retrieval::DialogueSetup setup{.options = session.options,
                                       .idle_limit = session.idle_limit,
                                       .connect_limit = session.connect_limit};
  return retrieval::RunDialogue(setup, both);
}

}  // namespace nimbel::present
