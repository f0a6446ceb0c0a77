#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sdk {

// Whether publishing moves. A broker that stops reading (but still holds
// the TCP connection) leaves the publishers waiting inside WritePoints
// until the keep-alive gives up, more than a minute later; the connection
// still counts as up all that time. Publishing counts as stalled when some
// publish is waiting and none has finished for longer than a limit.
// Lock-free: WritePoints runs on many threads at once.
class PublishWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Around each publish. A wait that begins after a quiet spell is
  // measured from its own beginning, not from the last publish before it.
  void begin(Clock::time_point now = Clock::now()) {
    if (waiting_.load() == 0) lastProgress_.store(ticks(now));
    waiting_.fetch_add(1);
  }
  void end(Clock::time_point now = Clock::now()) {
    lastProgress_.store(ticks(now));
    waiting_.fetch_sub(1);
  }

  bool stalled(Clock::duration limit, Clock::time_point now = Clock::now()) const {
    return waiting_.load() > 0 && ticks(now) - lastProgress_.load() > limit.count();
  }

 private:
  static Clock::rep ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  std::atomic<int> waiting_{0};
  std::atomic<Clock::rep> lastProgress_{0};
};

// The host's one watch over its publishing.
inline PublishWatch& publishWatch() {
  static PublishWatch watch;
  return watch;
}

}  // namespace sdk
