#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "sdk/core/error.h"
#include "sdk/core/mutex.h"
#include "sdk/core/thread.h"
#include "service/batch.h"
#include "service/batch_budget.h"

namespace service {

// Carries complete batches from the read loop to one sender thread. The
// read loop never waits for the sender: when more than `capacity` batches,
// or more than `maxBytes` of them, are waiting, or the queue holds more
// than its share of an exceeded shared budget, the oldest are dropped (the
// newest batch is always kept). The thread starts with the first batch and
// hands each to the sink; it ends once finish() has been called and the
// queue is drained, or at once after abandon(), which requests the thread's
// stop: the sink sees it on the stop token of the batch in hand. When the
// thread cannot be created the queue takes nothing more.
class BatchQueue {
 public:
  // Told how many waiting batches were dropped, on the thread that pushed
  // (this queue's or, for the shared budget, another's), never under the
  // queue's lock.
  using Dropped = std::function<void(std::size_t)>;

  struct Bounds {
    std::size_t capacity = 1000;
    std::size_t maxBytes = std::size_t{32} << 20;
    // Shared with other queues; none: only the bounds above.
    std::shared_ptr<BatchBudget> budget;
  };

  // `sink` outlives the queue.
  BatchQueue(Bounds bounds, BatchSink& sink, Dropped dropped = nullptr,
             sdk::ThreadStarter start = sdk::startStoppableThread);
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues a batch; returns how many of this queue's waiting batches were
  // dropped for it. When the sender thread cannot be started the batch is
  // dropped and `err` (if given) tells why.
  std::size_t push(Batch batch, sdk::Error* err = nullptr) EXCLUDES(mu_);
  // No more batches will come; the thread sends what waits and ends.
  void finish() EXCLUDES(mu_);
  // Drops what waits and ends the thread after the batch in hand.
  void abandon() EXCLUDES(mu_);
  // Waits for the thread (if any) to end; call after finish() or abandon(),
  // never while another thread may push.
  void join();
  // True when no thread runs or it has ended.
  bool done() const EXCLUDES(mu_);
  // Waits until done() or the deadline; returns done().
  bool waitDone(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // The bytes of the batches waiting (not the one being sent).
  std::size_t waitingBytes() const { return waitingBytes_.load(std::memory_order_relaxed); }

 private:
  friend class BatchBudget;

  struct Waiting {
    Batch batch;
    std::size_t bytes;  // bytesOf(batch), taken once on the way in
  };

  void loop(const std::stop_token& stop) EXCLUDES(mu_);
  // Whether the oldest batch must go to make room for `incoming` bytes.
  bool mustDrop(std::size_t incoming) const REQUIRES(mu_);
  // Takes the oldest waiting batch out of the accounting.
  Waiting popLocked() REQUIRES(mu_);
  // Sets the waiting bytes and tells the budget.
  void setBytesLocked(std::size_t bytes) REQUIRES(mu_);
  // Drops the oldest batches while more than `limit` bytes wait, keeping
  // the newest; returns how many went. Called by the budget.
  std::size_t trimTo(std::size_t limit) EXCLUDES(mu_);

  const Bounds bounds_;
  BatchSink& sink_;
  Dropped dropped_;
  sdk::ThreadStarter start_;
  mutable sdk::Mutex mu_;
  // _any: its wait also ends on the worker's stop request. It waits with
  // an sdk::MutexLock on mu_, which it releases and takes again like any
  // lock; sdk::CondVar takes no stop token.
  std::condition_variable_any cv_;
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);
  std::atomic<std::size_t> waitingBytes_{0};  // written under mu_, read by the budget
  bool finished_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // the thread is between start and end
  // Started and stopped under mu_; join() waits for it without the lock,
  // once nothing pushes any more.
  std::jthread worker_;
};

}  // namespace service
