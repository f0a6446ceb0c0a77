/*
 * Holds one termination request under a mutex and wakes whoever waits for it. subscribe() runs
 * install() before it opens the queue, and request() then offers numbers to it, the first of which
 * waitFirst() returns.
 */
#include "sdk/os/termination.h"

#include "sdk/os/termination_queue.h"

namespace sdk::os::termination {

namespace detail {

Queue& queue() {
  // Never deleted, so threads still running during exit find a valid queue.
  static Queue* q = new Queue;
  return *q;
}

bool offerLocked(Queue& q, int sig) {
  if (!q.subscribed) return false;
  // 0 marks the queue as empty, so a request's number must not be 0. With 2 pending, a 15 is
  // dropped, yet the answer is still true.
  if (q.pending == 0) {
    q.pending = sig;
    q.cv.notify_all();
  }
  return true;
}

}  // namespace detail

void subscribe() {
  install();
  detail::Queue& q = detail::queue();
  std::lock_guard lock(q.mu);
  q.subscribed = true;
}

bool request(int sig) {
  detail::Queue& q = detail::queue();
  std::lock_guard lock(q.mu);
  return detail::offerLocked(q, sig);
}

int waitFirst() {
  detail::Queue& q = detail::queue();
  std::unique_lock lock(q.mu);
  q.cv.wait(lock, [&] { return q.pending != 0; });
  // pending stays set, so a later call returns the same number at once.
  return q.pending;
}

std::string name(int sig) {
  switch (sig) {
    case kInterrupt:
      return "interrupt";
    case kTerminated:
      return "terminated";
    case kKilled:
      return "killed";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace sdk::os::termination
