// A token-introspection endpoint (RFC 7662) on loopback for the private Dovecot: the tokens it
// was given are active and belong to one user, every other token is inactive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.h"

namespace nimbel::test {

class IntrospectionServer {
 public:
  // Listens on 127.0.0.1 at a port the kernel picks; port() is 0 when that failed.
  IntrospectionServer(std::vector<std::string> good_tokens, std::string user);
  ~IntrospectionServer();
  IntrospectionServer(const IntrospectionServer&) = delete;
  IntrospectionServer& operator=(const IntrospectionServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/introspect"; }
  int requests() const { return requests_; }

 private:
  void Serve();
  void Answer(const test::Fd& client);

  std::vector<std::string> good_tokens_;
  std::string user_;
  test::Fd listener_;
  test::Fd stop_;  // an eventfd: readable once the server must end
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace nimbel::test
