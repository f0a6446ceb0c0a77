#include "sdk/os/termination.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "sdk/os/termination_queue.h"

namespace sdk::os::termination {

static_assert(SIGINT == kInterrupt && SIGTERM == kTerminated && SIGKILL == kKilled);

namespace {

// Written once by install() before the watcher starts.
bool ignoredAtStart[2] = {false, false};

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int slot(int sig) {
  return sig == SIGINT ? 0 : 1;
}

// What the process would have done had nobody been watching.
void defaultAction(int sig) {
  std::fflush(nullptr);
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

void watch() {
  sigset_t set = terminationSet();
  detail::Queue& q = detail::queue();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(q.mu);
    if (detail::offerLocked(q, sig) || ignoredAtStart[slot(sig)]) continue;
    lock.unlock();
    defaultAction(sig);
  }
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    sigaction(SIGINT, nullptr, &old);
    ignoredAtStart[0] = old.sa_handler == SIG_IGN;
    sigaction(SIGTERM, nullptr, &old);
    ignoredAtStart[1] = old.sa_handler == SIG_IGN;
    // A peer that closes a socket must cost an error value, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The watcher lives as long as the process; it only ever waits.
    std::thread(watch).detach();
  });
}

}  // namespace sdk::os::termination
