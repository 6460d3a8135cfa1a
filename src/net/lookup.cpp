// A look-up on a helper thread, bounded by a wait on its answer.
#include "net/lookup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace nimbel::net {
namespace {

// What the helper hands over. Shared, so a helper that outlives the wait still has it.
struct Answer {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  AddressList found;
};

void Deliver(Answer& answer, AddressList found) {
  const std::lock_guard lock(answer.mutex);
  answer.found = std::move(found);
  answer.done = true;
  answer.ready.notify_one();
}

}  // namespace

bool LookUpWithin(const std::string& host, std::chrono::milliseconds limit, AddressList& found,
                  LookUpFunction look_up) {
  const auto answer = std::make_shared<Answer>();
  std::thread helper;
  try {
    helper =
        std::thread([answer, host, look_up] { Deliver(*answer, look_up(host, HostForm::kName)); });
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(answer->mutex);
  if (!answer->ready.wait_for(lock, limit, [&] { return answer->done; })) {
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
