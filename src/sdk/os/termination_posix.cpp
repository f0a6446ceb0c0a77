#include "sdk/os/termination.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

namespace sdk::os::termination {

static_assert(SIGINT == kInterrupt && SIGTERM == kTerminated && SIGKILL == kKilled);

namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  int pending = 0;  // the queue of one
  bool ignoredAtStart[2] = {false, false};
};

State& state() {
  // Never destroyed: the watcher may still use it while the process exits.
  static State* s = new State;
  return *s;
}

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
  State& s = state();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(s.mu);
    if (!s.subscribed) {
      if (s.ignoredAtStart[slot(sig)]) continue;
      lock.unlock();
      defaultAction(sig);
      continue;
    }
    if (s.pending == 0) {
      s.pending = sig;
      s.cv.notify_all();
    }
  }
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = state();
    struct sigaction old {};
    sigaction(SIGINT, nullptr, &old);
    s.ignoredAtStart[0] = old.sa_handler == SIG_IGN;
    sigaction(SIGTERM, nullptr, &old);
    s.ignoredAtStart[1] = old.sa_handler == SIG_IGN;
    // A peer that closes a socket must cost an error value, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The watcher lives as long as the process; it only ever waits.
    std::thread(watch).detach();
  });
}

void subscribe() {
  install();
  State& s = state();
  std::lock_guard lock(s.mu);
  s.subscribed = true;
}

int waitFirst() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.pending != 0; });
  return s.pending;
}

}  // namespace sdk::os::termination
