/*
 * Keeps running totals of the bytes waiting in the registered queues and trims queues when the sum
 * passes the limit. Queues report changes through charge(), which touches only atomics, while
 * rebalance() compares the queues' byte counts under the lock and calls trimTo() on the largest.
 */
#include "service/batch_budget.h"

#include <algorithm>

#include "service/batch_queue.h"

namespace service {

BatchBudget::BatchBudget(std::size_t totalBytes) : total_(totalBytes) {}

std::size_t BatchBudget::share() const {
  // With no holders the divisor is 1 and the share is the whole total; 48 MiB with four holders
  // gives 12 MiB.
  return total_ / std::max<std::size_t>(holders(), 1);
}

void BatchBudget::enter(BatchQueue* q) {
  sdk::MutexLock lk(mu_);
  queues_.push_back(q);
}

void BatchBudget::leave(BatchQueue* q) {
  sdk::MutexLock lk(mu_);
  std::erase(queues_, q);
}

void BatchBudget::charge(std::size_t before, std::size_t after) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (after > before) {
    used_.fetch_add(after - before, relaxed);
  } else {
    used_.fetch_sub(before - after, relaxed);
  }
  // Only crossing zero moves the holder count: 0 to 500 bytes adds one, 500 to 900 changes
  // nothing.
  if (before == 0 && after > 0) holders_.fetch_add(1, relaxed);
  if (before > 0 && after == 0) holders_.fetch_sub(1, relaxed);
}

void BatchBudget::rebalance() {
  sdk::MutexLock lk(mu_);
  // A queue that could give up nothing (it holds one batch) is passed over
  // next time; each round trims one queue, so the rounds are bounded.
  std::vector<const BatchQueue*> spent;
  for (std::size_t round = 0; round < queues_.size() && used() > total_; ++round) {
    const std::size_t fair = share();
    BatchQueue* largest = nullptr;
    std::size_t most = fair;
    for (BatchQueue* q : queues_) {
      const std::size_t bytes = q->waitingBytes();
      if (bytes > most && std::find(spent.begin(), spent.end(), q) == spent.end()) {
        largest = q;
        most = bytes;
      }
    }
    if (largest == nullptr) return;
    if (largest->trimTo(fair) == 0) spent.push_back(largest);
  }
}

}  // namespace service
