#include "sdk/core/redial.h"

#include <algorithm>
#include <utility>

#include "sdk/core/thread.h"

namespace sdk {

Redialer::Redialer(Dial dial, Pacing pacing) : dial_(std::move(dial)), pacing_(pacing) {}

Error Redialer::start(bool dialNow) {
  {
    std::lock_guard lk(mu_);
    wanted_ = dialNow;
  }
  return startThread(thread_, [this] { run(); });
}

void Redialer::lost() {
  std::lock_guard lk(mu_);
  wanted_ = true;
  cv_.notify_all();
}

void Redialer::requestStop() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  cv_.notify_all();
}

bool Redialer::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

void Redialer::stop() {
  requestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Redialer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    auto pause = pacing_.firstPause;
    for (;;) {
      lk.unlock();
      const bool back = dial_();
      lk.lock();
      if (back || stopping_) break;
      if (cv_.wait_for(lk, pause, [&] { return stopping_; })) return;
      pause = std::min(pause * 2, pacing_.maxPause);
    }
  }
}

}  // namespace sdk
