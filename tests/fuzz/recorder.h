// The listener of a dialogue step run by a fuzz target: keeps the replies of its failures.
#pragma once

#include <cstdint>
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
};

}  // namespace nimbel::fuzz
