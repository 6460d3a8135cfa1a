// A look-up on a helper thread, bounded by a wait on its answer.
#include "net/lookup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/deadline.h"

namespace nimbel::net {
namespace {

// What the helper hands over. Shared, so a helper that outlives the wait still has it.
struct Answer {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  AddressList found;
};

// Waits for the helper's answer until `deadline`, in steps of the one clamp rule.
bool AwaitAnswer(Answer& answer, std::unique_lock<std::mutex>& lock,
                 const sys::Deadline& deadline) {
  while (!answer.done && !deadline.passed())
    answer.ready.wait_for(lock, std::chrono::milliseconds(sys::WaitMillis(deadline)));
  return answer.done;
}

void Deliver(Answer& answer, AddressList found) {
  const std::lock_guard lock(answer.mutex);
  answer.found = std::move(found);
  answer.done = true;
  answer.ready.notify_one();
}

}  // namespace

bool LookUpWithin(const std::string& host, std::chrono::milliseconds limit, AddressList& found,
                  LookUpFunction look_up) {
  const auto deadline = sys::Deadline::After(limit);
  const auto answer = std::make_shared<Answer>();
  std::thread helper;
  try {
    helper =
        std::thread([answer, host, look_up] { Deliver(*answer, look_up(host, HostForm::kName)); });
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(answer->mutex);
  if (!AwaitAnswer(*answer, lock, deadline)) {
    lock.unlock();
    helper.detach();
    return false;
  }
  found = std::move(answer->found);
  lock.unlock();
  helper.join();
  return !found.empty();
}

}  // namespace nimbel::net
