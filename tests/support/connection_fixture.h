// Shared pieces of the connection tests: a loopback pair per test, the lines a connection
// delivers until it closes, and the processor time a thread has used.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "support/loopback.h"

namespace nimbel::test {

// Processor time of the calling thread, user and system together.
inline std::chrono::milliseconds CpuTime() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::milliseconds>(us(usage.ru_utime) +
                                                               us(usage.ru_stime));
}

// One delivered line as the tests compare it.
struct Delivery {
  std::string text;
  bool continues = false;
  friend bool operator==(const Delivery&, const Delivery&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Delivery& d) {
    return os << testing::PrintToString(d.text.substr(0, 40)) << " (" << d.text.size()
              << (d.continues ? ", continues)" : ")");
  }
};

inline Delivery Taken(const net::LineBuffer& line) {
  EXPECT_EQ(line.data[line.length], '\0') << "line not zero-terminated";
  return {std::string(line.text()), line.continues};
}

// The lines ReceiveLine delivers, waiting in between, until the connection is closed, `most`
// lines have come, or `limit` has passed.
struct Drained {
  std::vector<Delivery> lines;
  bool closed = false;
};

inline Drained Drain(net::Connection& c, std::size_t most = SIZE_MAX,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  Drained d;
  net::LineBuffer line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (d.lines.size() < most && std::chrono::steady_clock::now() < deadline) {
    const net::LineResult result = net::ReceiveLine(c, line);
    if (result == net::LineResult::kLine) {
      d.lines.push_back(Taken(line));
    } else if (result == net::LineResult::kClosed) {
      d.closed = true;
      break;
    } else {
      static_cast<void>(net::WaitReadable(c));
    }
  }
  return d;
}

// A connected loopback pair per test: the client end as a Connection, the server end fed.
class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    pair_ = MakeLoopbackPair();
    if (!pair_.client.valid()) GTEST_SKIP() << "no loopback TCP pair: " << std::strerror(errno);
  }
  net::Connection Client(std::chrono::milliseconds idle = std::chrono::seconds(5)) {
    return net::MakeConnection(sys::Socket(pair_.client.release()), idle);
  }
  Feeder Feed(std::vector<Segment> segments, AfterFeed after) {
    return Feeder(std::move(pair_.server), std::move(segments), after);
  }
  LoopbackPair pair_;
};

}  // namespace nimbel::test
