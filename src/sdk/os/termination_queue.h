#pragma once

#include <condition_variable>
#include <mutex>

// The queue of one behind termination.h, shared by each system's watcher.
// Only the watchers include this.
namespace sdk::os::termination::detail {

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  int pending = 0;
};

// Never destroyed: a watcher may still use it while the process exits.
Queue& queue();

// With queue().mu held: queues `sig` unless one is already queued. False
// when the host has not subscribed yet, so the caller applies the
// system's default action instead.
bool offerLocked(Queue& q, int sig);

}  // namespace sdk::os::termination::detail
