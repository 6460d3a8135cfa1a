// The log file as a listener of the dialogue: one line per step that failed, the count, each
// message delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "retrieval/events.h"
#include "runtime/log.h"

namespace nimbel::present {

class LogEvents : public retrieval::Events {
 public:
  // Writes to `log` (null: nothing is written); `popserver` names the server in its lines.
  LogEvents(runtime::LogFile* log, std::string_view popserver);

  void Begun(retrieval::Step) override {}
  void Succeeded(retrieval::Step) override {}
  void Failed(const retrieval::Failure& failure) override;
  void Connected(std::string_view address, std::uint16_t port) override;
  void Counted(const retrieval::Count& count) override;
  void Noticed(retrieval::Notice notice, std::string_view subject) override;
  void MessageBegun(std::int32_t) override {}
  void MessageDelivered(std::int32_t number, std::uint64_t bytes) override;
  void Waiting() override {}
  void Resolved(std::span<const std::string>) override {}
  void Attempted(const retrieval::Attempt&) override {}
  void Replied(retrieval::Step, std::string_view) override {}
  void Listed(const retrieval::CapaList&) override {}
  void Secured(net::TlsResult, const net::TlsReport&) override {}
  void Timed(retrieval::Timing, std::chrono::microseconds) override {}

 private:
  runtime::LogFile* log_;
  std::string popserver_;
};

}  // namespace nimbel::present
