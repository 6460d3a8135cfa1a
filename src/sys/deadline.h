// The one deadline type: every wait of the program is bounded by one of these, and turned
// into an operating-system time-out by one clamp rule.
#pragma once

#include <chrono>

namespace nimbel::sys {

using Clock = std::chrono::steady_clock;

// A point on the monotonic clock by which a wait must end; Never() for a wait without one.
struct Deadline {
  Clock::time_point at = Clock::time_point::max();

  [[nodiscard]] static Deadline After(std::chrono::milliseconds limit) {
    return {Clock::now() + limit};
  }
  [[nodiscard]] static Deadline Never() { return {}; }
  [[nodiscard]] bool never() const { return at == Clock::time_point::max(); }
  [[nodiscard]] bool passed() const { return !never() && Clock::now() >= at; }
  // What is left, never negative; max() for Never().
  [[nodiscard]] std::chrono::milliseconds left() const {
    if (never()) return std::chrono::milliseconds::max();
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
    return rest.count() < 0 ? std::chrono::milliseconds{0} : rest;
  }
};

// The longest single wait handed to the operating system; a longer one is taken in steps, so
// no time-out overflows a platform's integer.
inline constexpr std::chrono::milliseconds kLongestWait{24 * 60 * 60 * 1000};

// The one clamp rule: the milliseconds to wait now for `d`, rounded up, at most kLongestWait;
// 0 once it has passed. Callers loop until the deadline has passed.
[[nodiscard]] inline int WaitMillis(const Deadline& d) {
  const auto rest = d.left();
  return static_cast<int>(rest < kLongestWait ? rest.count() : kLongestWait.count());
}

}  // namespace nimbel::sys
