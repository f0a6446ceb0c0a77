#include "service/batch_queue.h"

#include <utility>

namespace service {

BatchQueue::BatchQueue(std::size_t capacity, std::size_t maxBytes, Sender send,
                       sdk::ThreadStarter start)
    : capacity_(capacity > 0 ? capacity : 1),
      maxBytes_(maxBytes),
      send_(std::move(send)),
      start_(std::move(start)) {}

BatchQueue::~BatchQueue() {
  abandon();
  join();
}

std::size_t BatchQueue::push(Batch batch, sdk::Error* err) {
  std::size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    if (abandoned_.load(std::memory_order_relaxed) || finished_) return 0;
    if (!worker_.joinable()) {
      if (sdk::Error e = start_(worker_, [this] { loop(); })) {
        // Nothing would ever send what waits: take nothing more.
        finished_ = true;
        if (err != nullptr) *err = std::move(e);
        return 1;
      }
      // The thread waits for the lock this push holds.
      running_ = true;
    }
    const std::size_t bytes = bytesOf(batch);
    while (!waiting_.empty() &&
           (waiting_.size() >= capacity_ || waitingBytes_ + bytes > maxBytes_)) {
      waitingBytes_ -= waiting_.front().bytes;
      waiting_.pop_front();
      ++dropped;
    }
    waitingBytes_ += bytes;
    waiting_.push_back(Waiting{std::move(batch), bytes});
  }
  cv_.notify_one();
  return dropped;
}

void BatchQueue::loop() {
  for (;;) {
    Batch b;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] {
        return abandoned_.load(std::memory_order_relaxed) || finished_ || !waiting_.empty();
      });
      if (abandoned_.load(std::memory_order_relaxed) || waiting_.empty()) {
        running_ = false;
        cv_.notify_all();  // waitDone()
        return;
      }
      b = std::move(waiting_.front().batch);
      waitingBytes_ -= waiting_.front().bytes;
      waiting_.pop_front();
    }
    send_(std::move(b));
  }
}

void BatchQueue::finish() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void BatchQueue::abandon() {
  std::deque<Waiting> drop;
  {
    std::lock_guard lk(mu_);
    abandoned_.store(true, std::memory_order_relaxed);
    drop.swap(waiting_);
    waitingBytes_ = 0;
  }
  cv_.notify_all();
}

bool BatchQueue::abandoned() const {
  return abandoned_.load(std::memory_order_relaxed);
}

void BatchQueue::join() {
  if (worker_.joinable()) worker_.join();
}

bool BatchQueue::done() const {
  std::lock_guard lk(mu_);
  return !running_;
}

bool BatchQueue::waitDone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [this] { return !running_; });
}

}  // namespace service
