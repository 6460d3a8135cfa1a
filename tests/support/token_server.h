// A scripted OAuth2 endpoint on loopback, intentionally simplistic: each POST gets the next
// reply of its script (the last one repeats), over plain HTTP or TLS with a throw-away CA.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/temp_dir.h"

namespace nimbel::test {

struct ScriptedReply {
  int status = 200;
  std::string body{};  // JSON, or whatever the case needs
  std::chrono::milliseconds delay{0};
  bool silent = false;  // reads the request and never answers (until the server ends)
};

// A token reply with these fields; an empty refresh token is left out.
std::string TokenJson(const std::string& access, int expires_in, const std::string& refresh = "");
// An OAuth2 error reply's body: {"error": code}.
std::string ErrorJson(const std::string& code);

class TokenServer {
 public:
  enum class Transport { kPlain, kTls };
  // Listens on 127.0.0.1 at a port the kernel picks; port() is 0 when that failed.
  explicit TokenServer(std::vector<ScriptedReply> script, Transport transport = Transport::kPlain);
  ~TokenServer();
  TokenServer(const TokenServer&) = delete;
  TokenServer& operator=(const TokenServer&) = delete;

  std::uint16_t port() const { return port_; }
  // http(s)://127.0.0.1:PORT/`path`
  std::string url(const std::string& path) const;
  // The PEM file of the certificate it serves (TLS), which is also its own CA.
  std::string cafile() const { return (dir_ / "ca.pem").string(); }
  // The form fields of every request so far, in order.
  std::vector<std::map<std::string, std::string>> requests() const;

 private:
  struct Tls;
  void Serve();
  void Answer(test::Fd client);

  std::vector<ScriptedReply> script_;
  Transport transport_;
  TempDir dir_;
  std::unique_ptr<Tls> tls_;
  test::Fd listener_;
  test::Fd stop_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::map<std::string, std::string>> requests_;
  std::thread thread_;
};

}  // namespace nimbel::test
