#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sdk/core/thread_annotations.h"

namespace sdk {

// std::mutex as a capability Clang's analysis tracks: fields say
// GUARDED_BY(mu_), functions REQUIRES(mu_) or EXCLUDES(mu_).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let go of it and take it
// again within the scope (around a blocking call that must not hold it).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable waited on with a Mutex held. A predicate that
// reads guarded fields says so itself: [this]() REQUIRES(mu_) { ... }.
class CondVar {
 public:
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }

  template <class Clock, class Duration>
  std::cv_status waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const std::cv_status s = cv_.wait_until(lk, deadline);
    lk.release();
    return s;
  }

  template <class Rep, class Period>
  std::cv_status waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& span) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const std::cv_status s = cv_.wait_for(lk, span);
    lk.release();
    return s;
  }

  // The predicate runs with `mu` held; the analysis checks it where it is
  // written, not here.
  template <class Predicate>
  void wait(Mutex& mu, Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(mu);
  }

  template <class Clock, class Duration, class Predicate>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool r = cv_.wait_until(lk, deadline, ready);
    lk.release();
    return r;
  }

  template <class Rep, class Period, class Predicate>
  bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& span, Predicate ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool r = cv_.wait_for(lk, span, ready);
    lk.release();
    return r;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace sdk
