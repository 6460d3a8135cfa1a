// The progress screen: the dialogue's events painted in pipe colour codes, every text, row,
// column and colour where the operator has always seen it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"
#include "retrieval/events.h"

namespace nimbel::present {

class ProgressScreen : public retrieval::Events {
 public:
  // `popserver` is shown as the server connected to.
  ProgressScreen(console::Console& console, std::string_view popserver);

  void Begun(retrieval::Step step) override;
  void Succeeded(retrieval::Step step) override;
  void Failed(const retrieval::Failure& failure) override;
  void Connected(std::string_view, std::uint16_t) override {}
  void Counted(const retrieval::Count& count) override;
  void Noticed(retrieval::Notice notice, std::string_view subject) override;
  void MessageBegun(std::int32_t number) override;
  void MessageDelivered(std::int32_t, std::uint64_t) override {}
  void Waiting() override;
  void Resolved(std::span<const std::string>) override {}
  void Attempted(const retrieval::Attempt&) override {}
  void Replied(retrieval::Step, std::string_view) override {}
  void Listed(const retrieval::CapaList&) override {}
  void Secured(net::TlsResult, const net::TlsReport&) override {}
  void Timed(retrieval::Timing, std::chrono::microseconds) override {}

 private:
  void Show(std::string_view markup);
  void ShowAt(int column, int row, std::string_view markup);
  void StartStep(int row, std::string_view markup);
  void EndLine();
  void Explain(std::string_view headline, std::initializer_list<std::string_view> why);
  void ShowServerWords(std::string_view reply);
  void ExplainLoginRefusal(std::string_view reply, std::string_view headline,
                           std::initializer_list<std::string_view> why);
  void ShowRefusal(const retrieval::Failure& failure);
  void ShowOtherFailure(const retrieval::Failure& failure);
  void ShowPlain(std::string_view text);
  void ShowMailServerFailure(const retrieval::Failure& failure);

  console::Console& console_;
  std::string popserver_;
  bool mid_line_ = false;  // a step's text stands without its result: a failure starts below
  bool no_mail_ = false;   // the count said no mail: a log-off failure keeps the screen
};

}  // namespace nimbel::present
