#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "sdk/core/error.h"
#include "sdk/core/mutex.h"

namespace sdk {

// Dials a lost peer again until it answers or the owner stops: the first
// attempt at once (after a connection that lasted), then paced, each pause
// twice the one before, up to `maxPause`. One thread of its own, waiting on a condition between
// attempts, so that stop() ends it at once (or after the attempt in hand,
// which the dial's own limits bound).
class Redialer {
 public:
  // True when the peer is back.
  using Dial = std::function<bool()>;
  struct Pacing {
    std::chrono::milliseconds firstPause{1000};
    std::chrono::milliseconds maxPause{10000};
    // A loss is dialed again at once only when the connection it ends
    // lasted this long; one that ended sooner keeps the pace of the dials
    // before it, so that a peer that drops every connection soon after
    // taking it (a second client under the same id, a refusal after the
    // handshake) is not dialed, and its loss logged, as fast as it answers.
    std::chrono::milliseconds steadyAfter{10000};
  };

  Redialer(Dial dial, Pacing pacing);
  ~Redialer() { stop(); }
  Redialer(const Redialer&) = delete;
  Redialer& operator=(const Redialer&) = delete;

  // Starts the thread; when `dialNow`, it dials at once.
  Error start(bool dialNow) EXCLUDES(mu_);
  // The peer was lost: dial again (at once, unless dialing already).
  void lost() EXCLUDES(mu_);
  // No more dials; a dial in hand runs to its end (its own limits bound
  // it), and the thread ends after it. Does not wait.
  void requestStop() EXCLUDES(mu_);
  bool stopping() const EXCLUDES(mu_);
  // requestStop, then waits for the thread.
  void stop();

 private:
  // `upNow`: the peer is there as the thread starts.
  void run(bool upNow) EXCLUDES(mu_);

  const Dial dial_;
  const Pacing pacing_;
  mutable Mutex mu_;
  CondVar cv_;
  bool wanted_ GUARDED_BY(mu_) = false;  // a dial is due
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace sdk
