#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "sdk/core/mutex.h"

namespace service {

class BatchQueue;

// What a client's devices may hold in waiting batches together: with the
// process's own memory and the batches in hand it keeps the driver within
// 96 MB with 32 devices at full rate behind a stalled broker.
inline constexpr std::size_t kBatchBudgetBytes = std::size_t{48} << 20;

// The memory all of a client's devices may hold in batches waiting for
// their senders, together. Each queue keeps its own bounds as well; this one
// keeps many devices behind a slow broker from adding up to gigabytes.
//
// The total is shared fairly: while it is exceeded, a queue may keep its
// share, the total divided by the queues that hold batches. A queue that
// pushes gives up its own oldest batches first while it holds more than
// its share; if the total is still exceeded, the queues furthest over
// their share give up their oldest, largest first. So a fast device never
// takes a slow one's data, and a device that went quiet while holding more
// than its share cannot keep it once others need room. Every queue keeps
// its newest batch, so the total may exceed the bound by at most one batch
// a queue.
//
// The accounting is lock-free (a push costs two relaxed atomic updates);
// the lock below is taken only to trim other queues, and is held around
// their own locks: BatchBudget::mu_ before BatchQueue::mu_.
class BatchBudget {
 public:
  explicit BatchBudget(std::size_t totalBytes);
  BatchBudget(const BatchBudget&) = delete;
  BatchBudget& operator=(const BatchBudget&) = delete;

  std::size_t total() const { return total_; }
  // The bytes waiting in all queues.
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // The queues holding at least one batch.
  std::size_t holders() const { return holders_.load(std::memory_order_relaxed); }
  // What one queue may keep while the total is exceeded.
  std::size_t share() const;

 private:
  friend class BatchQueue;

  // Registration, by the queue's constructor and destructor.
  void enter(BatchQueue* q) EXCLUDES(mu_);
  void leave(BatchQueue* q) EXCLUDES(mu_);
  // A queue's waiting bytes went from `before` to `after` (under its lock).
  void charge(std::size_t before, std::size_t after);
  // Trims the queues over their share, largest first, until the total fits
  // or none can give up more.
  void rebalance() EXCLUDES(mu_);

  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> holders_{0};
  sdk::Mutex mu_;
  std::vector<BatchQueue*> queues_ GUARDED_BY(mu_);
};

}  // namespace service
