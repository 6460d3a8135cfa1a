// For the address tests: a network namespace of the test's own, and the program run with a
// private /etc/hosts (and /etc/resolv.conf) in a mount namespace of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace nimbel::test {

// Moves this process into a new network namespace with its loopback up, so the servers and
// programs it starts from now on live there. "" when done, else why not (for GTEST_SKIP).
std::string EnterNetworkNamespace();

// Runs `commands` with sh -c (the ip command on the path); true when they all succeeded.
bool Shell(const std::string& commands);

// Sets up a veth pair whose far side answers nothing: 10.6.0.2 and 2001:db8::2 take SYNs and
// drop them. False when the kernel here cannot make one.
bool AddSilentAddresses();

// Packets sent on `device` so far in this network namespace; -1 when it cannot be read.
long long PacketsSent(const std::string& device);

// nimbel.cfg for a fetch from `host` at `port` into mail.txt, without deletion.
std::string AddressConfig(const std::string& host, std::uint16_t port);

struct Files {
  std::string hosts;        // the program's /etc/hosts; empty: the system's
  std::string resolv_conf;  // the program's /etc/resolv.conf; empty: the system's
};

// Starts the program in `dir` with `files` in place of the system's, in a mount namespace,
// with `args` as its arguments.
ChildProcess StartNimbel(const TempDir& dir, const Files& files,
                         std::chrono::milliseconds deadline = std::chrono::seconds(30),
                         const std::vector<std::string>& args = {});

// The number of threads and of open sockets of process `pid`; -1 when it cannot be read.
int ThreadsOf(pid_t pid);
int SocketsOf(pid_t pid);

}  // namespace nimbel::test
