// The plan's messages and the commands that walk them.
#include "retrieval/plan.h"

#include "text/text.h"

namespace nimbel::retrieval {
namespace {

std::size_t PerMessage(const Plan& p) { return p.delete_each ? 2 : 1; }

}  // namespace

std::size_t MessagesOf(const Plan& plan) {
  if (plan.listed) return plan.numbers.size();
  return plan.count > 0 ? static_cast<std::size_t>(plan.count) : 0;
}

std::int32_t NumberAt(const Plan& plan, std::size_t i) {
  return plan.listed ? plan.numbers[i] : static_cast<std::int32_t>(i + 1);
}

std::size_t CommandsOf(const Plan& plan) { return MessagesOf(plan) * PerMessage(plan); }

std::string CommandAt(const Plan& plan, std::size_t i) {
  const std::string number = text::NumberToText(NumberAt(plan, i / PerMessage(plan)));
  return (i % PerMessage(plan) == 0 ? "RETR " : "DELE ") + number;
}

}  // namespace nimbel::retrieval
