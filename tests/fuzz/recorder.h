// The listener of a dialogue step run by a fuzz target: keeps the replies of its failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/events.h"

namespace nimbel::fuzz {

class Recorder final : public retrieval::Events {
 public:
  std::vector<std::string> replies;  // each failure's reply, as the presenters get it

  void Begun(retrieval::Step) override {}
  void Succeeded(retrieval::Step) override {}
  void Failed(const retrieval::Failure& failure) override { replies.emplace_back(failure.reply); }
  void Connected(std::string_view, std::uint16_t) override {}
  void Counted(const retrieval::Count&) override {}
  void Noticed(retrieval::Notice, std::string_view) override {}
  void MessageBegun(std::int32_t) override {}
  void MessageDelivered(std::int32_t, std::uint64_t) override {}
  void Waiting() override {}
  void Resolved(std::span<const std::string>) override {}
  void Attempted(const retrieval::Attempt&) override {}
  void Replied(retrieval::Step, std::string_view) override {}
  void Listed(const retrieval::CapaList&) override {}
  void Secured(net::TlsResult, const net::TlsReport&) override {}
  void Timed(retrieval::Timing, std::chrono::microseconds) override {}
};

}  // namespace nimbel::fuzz
