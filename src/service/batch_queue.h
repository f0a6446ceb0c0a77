#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sdk/core/error.h"
#include "sdk/core/thread.h"
#include "service/batch.h"

namespace service {

// Carries complete batches from the read loop to one sender thread. The
// read loop never waits for the sender: when more than `capacity` batches,
// or more than `maxBytes` of them, are waiting, the oldest are dropped (the
// newest batch is always kept). The thread starts with the first
// batch and ends once finish() has been called and the queue is drained,
// or at once after abandon() (the batch being sent still completes). When
// the thread cannot be created the queue takes nothing more.
class BatchQueue {
 public:
  using Sender = std::function<void(Batch&&)>;

  BatchQueue(std::size_t capacity, std::size_t maxBytes, Sender send,
             sdk::ThreadStarter start = sdk::startThread);
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues a batch; returns how many waiting batches were dropped for it.
  // When the sender thread cannot be started the batch is dropped and
  // `err` (if given) tells why.
  std::size_t push(Batch batch, sdk::Error* err = nullptr);
  // No more batches will come; the thread sends what waits and ends.
  void finish();
  // Drops what waits and ends the thread after the batch in hand.
  void abandon();
  bool abandoned() const;
  // Waits for the thread (if any) to end; call after finish() or abandon(),
  // never while another thread may push.
  void join();
  // True when no thread runs or it has ended.
  bool done() const;
  // Waits until done() or the deadline; returns done().
  bool waitDone(std::chrono::steady_clock::time_point deadline);

 private:
  void loop();

  const std::size_t capacity_;
  const std::size_t maxBytes_;
  Sender send_;
  sdk::ThreadStarter start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Waiting {
    Batch batch;
    std::size_t bytes;  // bytesOf(batch), taken once on the way in
  };
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;
  bool finished_ = false;
  std::atomic<bool> abandoned_{false};  // read by the sender on every step
  bool running_ = false;                // the thread is between start and end
  std::thread worker_;
};

}  // namespace service
