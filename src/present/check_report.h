// The report of `nimbel check`: the dialogue's events as plain lines, "Label: value", one item
// a line, in the program's colours on a terminal and plain text otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console/console.h"
#include "retrieval/events.h"
#include "retrieval/session.h"
#include "retrieval/settings.h"

namespace nimbel::present {

class CheckReport : public retrieval::Events {
 public:
  // Reports on `console` a check run with `options` (both outlive the report).
  CheckReport(console::Console& console, const retrieval::Options& options);

  void Begun(retrieval::Step step) override;
  void Succeeded(retrieval::Step step) override;
  void Failed(const retrieval::Failure& failure) override;
  void Connected(std::string_view address, std::uint16_t port) override;
  void Counted(const retrieval::Count& count) override;
  void Noticed(retrieval::Notice notice, std::string_view subject) override;
  void MessageBegun(std::int32_t) override {}
  void MessageDelivered(std::int32_t, std::uint64_t) override {}
  void Waiting() override;
  void Resolved(std::span<const std::string> addresses) override;
  void Attempted(const retrieval::Attempt& attempt) override;
  void Replied(retrieval::Step step, std::string_view reply) override;
  void Listed(const retrieval::CapaList& capa) override;
  void Secured(net::TlsResult result, const net::TlsReport& report) override;
  void Timed(retrieval::Timing what, std::chrono::microseconds took) override;

  // The closing lines: pipelining, the whole time, and the result with the exit code `code`
  // (0: every step worked).
  void End(int code);

 private:
  void Line(std::string_view label, std::string_view value);
  void Bad(std::string_view label, std::string_view value);
  std::string LabelOf(retrieval::Step step) const;
  void Chain(const net::TlsReport& report);
  void Verdict(net::TlsResult result, const net::TlsReport& report);

  console::Console& console_;
  const retrieval::Options& options_;
  bool offered_ = false;                     // some CAPA list named PIPELINING
  bool last_listed_ = false;                 // ... and the last one did
  bool asked_ = false;                       // some CAPA was answered with a list
  std::optional<retrieval::Step> failed_{};  // the first step that failed
  std::chrono::microseconds whole_{0};
};

// Runs the dialogue once as a check (retrieval::Mode::kCheck), told to `report`.
[[nodiscard]] retrieval::SessionResult RunCheck(const retrieval::Options& options,
                                                CheckReport& report);

// A time as the report writes it: milliseconds with one decimal ("12.3 ms").
[[nodiscard]] std::string MillisText(std::chrono::microseconds took);

}  // namespace nimbel::present
