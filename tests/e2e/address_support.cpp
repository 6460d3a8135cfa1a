// Network and mount namespaces for the address tests.
#include "e2e/address_support.h"

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nimbel::test {

std::string EnterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace here (needs root)";
  if (!Shell("ip link set lo up")) return "cannot bring the namespace's loopback up (ip)";
  return "";
}

bool Shell(const std::string& commands) {
  const ProcessResult r =
      RunProcess("/bin/sh", {"-c", "PATH=$PATH:/usr/sbin:/sbin; set -e; " + commands});
  return r.exit_code == 0;
}

bool AddSilentAddresses() {
  // The far end v1 drops frames that are not for its own MAC, and the neighbour entries send
  // them to one that nobody has: the SYNs leave and nothing ever answers.
  return Shell(
      "ip link add v0 type veth peer name v1; ip link set v0 up; ip link set v1 up; "
      "ip addr add 10.6.0.1/24 dev v0; "
      "ip neigh add 10.6.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent; "
      "ip -6 addr add 2001:db8::1/64 dev v0 nodad; "
      "ip -6 neigh add 2001:db8::2 lladdr 02:00:00:00:00:02 dev v0 nud permanent");
}

long long PacketsSent(const std::string& device) {
  std::ifstream dev("/proc/self/net/dev");
  for (std::string line; std::getline(dev, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string word;
    if (!(name >> word) || word != device) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::vector<long long> numbers;
    for (long long n = 0; fields >> n;) numbers.push_back(n);
    // Received: bytes packets errs drop fifo frame compressed multicast; then sent: bytes packets.
    return numbers.size() > 9 ? numbers[9] : -1;
  }
  return -1;
}

std::string AddressConfig(const std::string& host, std::uint16_t port) {
  return "popserver " + host + "\nport " + std::to_string(port) +
         "\nlogon nimbel\npassword secret\nthefile mail.txt\ndeleteafter no\n";
}

ChildProcess StartNimbel(const TempDir& dir, const Files& files, std::chrono::milliseconds deadline,
                         const std::vector<std::string>& args) {
  // A file the system lacks (a minimal root has no /etc/hosts) has nothing to bind over: then
  // /etc gets a private writable layer in this namespace, and the file is made there first.
  std::string script =
      "set -e; private_etc() { [ -e \"$1\" ] || { [ -d etc-layer ] || { mkdir etc-layer && "
      "mount -t tmpfs tmpfs etc-layer && mkdir etc-layer/up etc-layer/work && mount -t overlay "
      "overlay -o lowerdir=/etc,upperdir=etc-layer/up,workdir=etc-layer/work /etc; }; : >\"$1\"; "
      "}; }; ";
  if (!files.hosts.empty()) {
    if (!WriteFile(dir / "hosts", files.hosts)) return StartProcess("/bin/false", {});
    script += "private_etc /etc/hosts; mount --bind hosts /etc/hosts; ";
  }
  if (!files.resolv_conf.empty()) {
    if (!WriteFile(dir / "resolv.conf", files.resolv_conf)) return StartProcess("/bin/false", {});
    script += "private_etc /etc/resolv.conf; mount --bind resolv.conf /etc/resolv.conf; ";
  }
  script += "exec \"$0\" \"$@\"";
  std::vector<std::string> command = {"-m", "--propagation", "private",    "sh",
                                      "-c", script,          NIMBEL_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return StartProcess("/usr/bin/unshare", command, {.directory = dir.path(), .deadline = deadline});
}

namespace {

int CountEntries(const std::filesystem::path& dir, const std::string& target_prefix) {
  std::error_code error;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (target_prefix.empty()) {
      ++count;
      continue;
    }
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(target_prefix)) ++count;
  }
  return error ? -1 : count;
}

}  // namespace

int ThreadsOf(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task", ""); }

int SocketsOf(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd", "socket:"); }

}  // namespace nimbel::test
