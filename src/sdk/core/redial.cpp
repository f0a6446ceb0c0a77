#include "sdk/core/redial.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "sdk/core/thread.h"

namespace sdk {

Redialer::Redialer(Dial dial, Pacing pacing) : dial_(std::move(dial)), pacing_(pacing) {}

Error Redialer::start(bool dialNow) {
  {
    MutexLock lk(mu_);
    wanted_ = dialNow;
  }
  // Not dialing now: the owner's own first dial made the connection.
  return startThread(thread_, [this, dialNow] { run(!dialNow); });
}

void Redialer::lost() {
  MutexLock lk(mu_);
  wanted_ = true;
  cv_.notifyAll();
}

void Redialer::requestStop() {
  MutexLock lk(mu_);
  stopping_ = true;
  cv_.notifyAll();
}

bool Redialer::stopping() const {
  MutexLock lk(mu_);
  return stopping_;
}

void Redialer::stop() {
  requestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Redialer::run(bool upNow) {
  using Clock = std::chrono::steady_clock;
  MutexLock lk(mu_);
  std::optional<Clock::time_point> upAt;
  if (upNow) upAt = Clock::now();
  auto pause = pacing_.firstPause;
  for (;;) {
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    if (upAt && Clock::now() - *upAt < pacing_.steadyAfter) {
      if (cv_.waitFor(mu_, pause, [this]() REQUIRES(mu_) { return stopping_; })) return;
      pause = std::min(pause * 2, pacing_.maxPause);
    } else {
      pause = pacing_.firstPause;
    }
    for (;;) {
      lk.unlock();
      const bool back = dial_();
      lk.lock();
      if (stopping_) return;
      if (back) {
        upAt = Clock::now();
        break;
      }
      if (cv_.waitFor(mu_, pause, [this]() REQUIRES(mu_) { return stopping_; })) return;
      pause = std::min(pause * 2, pacing_.maxPause);
    }
  }
}

}  // namespace sdk
