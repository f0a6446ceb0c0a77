/*
 * Runs a bounded producer-consumer queue: push() makes room by dropping the oldest batches,
 * appends the new one and wakes the thread, and loop() takes batches out one at a time and sends
 * them with the lock released. Changes to the waiting byte count pass through setBytesLocked(),
 * which keeps the shared budget in step. There are two ways to end: finish() lets the loop drain
 * the deque, while abandon() empties it and requests a stop.
 */
#include "service/batch_queue.h"

#include <utility>

namespace service {

BatchQueue::BatchQueue(Bounds bounds, BatchSink& sink, Dropped dropped, sdk::ThreadStarter start)
    : bounds_(std::move(bounds)),
      sink_(sink),
      dropped_(std::move(dropped)),
      start_(std::move(start)) {
  if (bounds_.budget) bounds_.budget->enter(this);
}

BatchQueue::~BatchQueue() {
  // The thread uses this object's members, so it must end before they are destroyed; abandoning
  // first leaves join() no backlog to wait for.
  abandon();
  join();
  // After this no other queue's push can trim this one.
  if (bounds_.budget) bounds_.budget->leave(this);
}

std::size_t BatchQueue::push(Batch batch, sdk::Error* err) {
  std::size_t dropped = 0;
  bool overBudget = false;
  {
    sdk::MutexLock lk(mu_);
    if (abandoned_ || finished_) return 0;
    if (!worker_.joinable()) {
      if (sdk::Error e = start_(worker_, [this](const std::stop_token& stop) { loop(stop); })) {
        // Nothing would ever send what waits: take nothing more.
        finished_ = true;
        if (err != nullptr) *err = std::move(e);
        return 1;
      }
      // The thread waits for the lock this push holds.
      running_ = true;
    }
    const std::size_t bytes = bytesOf(batch);
    // The emptiness test ends the loop for a batch larger than maxBytes by itself: everything
    // older goes, and it is still queued.
    while (!waiting_.empty() && mustDrop(bytes)) {
      (void)popLocked();
      ++dropped;
    }
    setBytesLocked(waitingBytes() + bytes);
    waiting_.push_back(Waiting{std::move(batch), bytes});
    overBudget = bounds_.budget && bounds_.budget->used() > bounds_.budget->total();
  }
  cv_.notify_one();
  if (dropped > 0 && dropped_) dropped_(dropped);
  // Still over after this queue gave up what it held beyond its share:
  // others hold more than theirs.
  if (overBudget) bounds_.budget->rebalance();
  return dropped;
}

bool BatchQueue::mustDrop(std::size_t incoming) const {
  const std::size_t after = waitingBytes() + incoming;
  if (waiting_.size() >= bounds_.capacity || after > bounds_.maxBytes) return true;
  const BatchBudget* b = bounds_.budget.get();
  // Both tests must hold. With a 48 MiB total, exceeded, and four holders, the share is 12 MiB: a
  // queue at 11 MiB taking 2 MiB must drop, one at 5 MiB need not.
  return b != nullptr && b->used() + incoming > b->total() && after > b->share();
}

BatchQueue::Waiting BatchQueue::popLocked() {
  Waiting w = std::move(waiting_.front());
  waiting_.pop_front();
  setBytesLocked(waitingBytes() - w.bytes);
  return w;
}

void BatchQueue::setBytesLocked(std::size_t bytes) {
  const std::size_t before = waitingBytes_.exchange(bytes, std::memory_order_relaxed);
  if (bounds_.budget) bounds_.budget->charge(before, bytes);
}

std::size_t BatchQueue::trimTo(std::size_t limit) {
  std::size_t dropped = 0;
  {
    sdk::MutexLock lk(mu_);
    while (waiting_.size() > 1 && waitingBytes() > limit) {
      (void)popLocked();
      ++dropped;
    }
  }
  if (dropped > 0 && dropped_) dropped_(dropped);
  return dropped;
}

void BatchQueue::loop(const std::stop_token& stop) {
  for (;;) {
    Batch b;
    {
      sdk::MutexLock lk(mu_);
      cv_.wait(lk, stop, [this]() REQUIRES(mu_) { return finished_ || !waiting_.empty(); });
      // A stop request also ends the wait, even with the predicate false. Without a stop, an empty
      // deque here means finish() was called and nothing is left to send.
      if (stop.stop_requested() || waiting_.empty()) {
        running_ = false;
        cv_.notify_all();  // waitDone()
        return;
      }
      b = std::move(popLocked().batch);
    }
    sink_.send(b, stop);
  }
}

void BatchQueue::finish() {
  {
    sdk::MutexLock lk(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void BatchQueue::abandon() {
  // Declared outside the locked scope, so the dropped batches are freed after mu_ is released.
  std::deque<Waiting> drop;
  {
    sdk::MutexLock lk(mu_);
    abandoned_ = true;
    drop.swap(waiting_);
    setBytesLocked(0);
    // Wakes the thread's wait, and the sink watches it between writes.
    worker_.request_stop();
  }
}

void BatchQueue::join() {
  if (worker_.joinable()) worker_.join();
}

bool BatchQueue::done() const {
  sdk::MutexLock lk(mu_);
  return !running_;
}

bool BatchQueue::waitDone(std::chrono::steady_clock::time_point deadline) {
  sdk::MutexLock lk(mu_);
  return cv_.wait_until(lk, deadline, [this]() REQUIRES(mu_) { return !running_; });
}

}  // namespace service
