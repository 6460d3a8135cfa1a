// Connected loopback TCP pairs and a thread that feeds scripted bytes into one end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fd.h"

namespace nimbel::test {

// Both ends of one TCP connection over 127.0.0.1; both invalid when it could not be made.
struct LoopbackPair {
  test::Fd client;
  test::Fd server;
};
LoopbackPair MakeLoopbackPair();

// Writes all of `bytes` (no SIGPIPE); false when the peer is gone.
bool SendAll(const test::Fd& fd, std::string_view bytes);
// Waits until at least `n` bytes are queued for reading on `fd`; false after `limit`.
bool WaitQueued(const test::Fd& fd, std::size_t n, std::chrono::milliseconds limit);
// Receives until `n` bytes have come, the peer closed, or `limit` ran out; returns them.
std::string ReceiveFor(const test::Fd& fd, std::size_t n, std::chrono::milliseconds limit);

// One write of the feed, made `delay` after the previous one.
struct Segment {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

enum class AfterFeed { kClose, kStaySilent };

// Writes the segments into `peer` from a thread of its own, then closes it or keeps it open
// and silent. Destruction wakes a pending delay or blocked write and joins the thread.
class Feeder {
 public:
  Feeder(test::Fd peer, std::vector<Segment> segments, AfterFeed after);
  ~Feeder();
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // True once every segment is written (and the peer closed, if asked), within `limit`.
  bool WaitDone(std::chrono::milliseconds limit);

 private:
  void Run();

  test::Fd peer_;
  std::vector<Segment> segments_;
  AfterFeed after_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace nimbel::test
