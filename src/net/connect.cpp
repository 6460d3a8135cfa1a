// ConnectWithin: the blocking connect runs on a worker; this thread looks every 10 ms.
#include "net/connect.h"

#include <sys/socket.h>

#include <memory>
#include <thread>

#include "net/platform.h"

namespace nimbel::net {
namespace {

constexpr std::uint32_t kPollMs = 10;

bool Running(const ConnectJob& job) { return job.running.load(std::memory_order_acquire); }

// Returns once the worker connected, the time is up, or the worker gave up.
void WaitForOutcome(const ConnectJob& job, std::int32_t seconds) {
  for (;;) {
    DosSleep(kPollMs);
    if (job.connected.load(std::memory_order_acquire)) return;
    if (TimeUp(job.started, seconds)) return;
    if (!Running(job)) return;
  }
}

// A shutdown that comes before the worker has entered connect does not stop the connect it
// then starts, so the shutdown is repeated until the worker is out. The socket is closed only
// then, so the worker never meets a closed or reused descriptor number.
void EndWorker(const ConnectJob& job, Fd& sock, std::thread& worker) {
  ShutDownSocket(sock.get());
  while (Running(job)) {
    DosSleep(1);
    ShutDownSocket(sock.get());
  }
  soclose(sock);
  worker.join();
}

// Every field is set before the worker exists. On the heap, and joined before it is released,
// so the worker never outlives its job.
std::unique_ptr<ConnectJob> NewJob(int sock, const sockaddr_in& address) {
  auto job = std::make_unique<ConnectJob>();
  job->running.store(true, std::memory_order_relaxed);
  job->connected.store(false, std::memory_order_relaxed);
  job->sock = sock;
  job->address = address;
  job->started = ClockSeconds();
  return job;
}

}  // namespace

std::int32_t ClockSeconds() { return static_cast<std::int32_t>(MillisecondCount() / 1000); }

bool TimeUp(std::int32_t start, std::int32_t limit) {
  const std::int32_t elapsed = ClockSeconds() - start;
  return elapsed >= limit && elapsed != 0;
}

void ConnectWorker(ConnectJob* job) {
  const int result =
      ::connect(job->sock, reinterpret_cast<const sockaddr*>(&job->address), sizeof job->address);
  job->connectResult.store(result == 0 ? 0 : -1, std::memory_order_release);
  if (result == 0) job->connected.store(true, std::memory_order_release);
  job->running.store(false, std::memory_order_release);
}

int ConnectWithin(Fd& sock, const sockaddr_in& address, std::int32_t seconds) {
  const auto job = NewJob(sock.get(), address);
  std::thread worker;
  if (!StartThread(worker, &ConnectWorker, job.get())) return -1;
  WaitForOutcome(*job, seconds);
  // Asked again whatever stopped the wait: a success seen as the time ran out is a time-out.
  if (TimeUp(job->started, seconds)) {
    EndWorker(*job, sock, worker);
    job->connected.store(false, std::memory_order_relaxed);
  } else {
    worker.join();
  }
  return job->connected.load(std::memory_order_acquire) ? 0 : -1;
}

}  // namespace nimbel::net
