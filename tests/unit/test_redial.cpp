// The redialer: the first dial at once, then paced; a loss dials again at
// once after a connection that lasted, paced after one that did not;
// stop() ends it while it waits out a pause, however long.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sdk/core/redial.h"

namespace {

using namespace std::chrono_literals;

// Counts dials and lets a test wait for the n-th.
class Dials {
 public:
  bool dial(bool answer) {
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_all();
    return answer;
  }
  bool waitFor(int n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace

TEST(Redialer, DialsAtOnceThenAgainAfterEachLoss) {
  Dials dials;
  std::atomic<bool> answer{false};
  // A pause far longer than the test: only the first dial and the loss's
  // own dial can happen within it. Every connection counts as one that
  // lasted.
  sdk::Redialer r([&] { return dials.dial(answer.load()); }, {1h, 1h, 0ms});
  answer = true;
  ASSERT_FALSE(r.start(true));
  ASSERT_TRUE(dials.waitFor(1));
  r.lost();
  ASSERT_TRUE(dials.waitFor(2));
  r.stop();
  EXPECT_EQ(dials.count(), 2);
}

TEST(Redialer, FailedDialsArePacedAndStopEndsThePause) {
  Dials dials;
  sdk::Redialer r([&] { return dials.dial(false); }, {1ms, 4ms});
  ASSERT_FALSE(r.start(true));
  ASSERT_TRUE(dials.waitFor(5));  // goes on while the peer stays away
  r.stop();

  Dials slow;
  sdk::Redialer waiting([&] { return slow.dial(false); }, {1h, 1h});
  ASSERT_FALSE(waiting.start(true));
  ASSERT_TRUE(slow.waitFor(1));
  waiting.stop();  // in the hour's pause: returns at once, or the test times out
  EXPECT_EQ(slow.count(), 1);
}

// A peer that drops each connection at once: the redials keep the pace
// instead of following each loss at once, and a connection made before the
// thread started counts as one just made.
TEST(Redialer, ALossSoonAfterTheConnectionKeepsThePace) {
  using Clock = std::chrono::steady_clock;
  Dials dials;
  sdk::Redialer r([&] { return dials.dial(true); }, {5ms, 40ms, 1h});
  ASSERT_FALSE(r.start(true));
  ASSERT_TRUE(dials.waitFor(1));
  const auto begun = Clock::now();
  for (int n = 2; n <= 6; ++n) {
    r.lost();
    ASSERT_TRUE(dials.waitFor(n));
  }
  // Paused 5, 10, 20, 40 and 40 ms before the five redials: at least that.
  EXPECT_GE(Clock::now() - begun, 115ms);
  r.stop();

  Dials none;
  sdk::Redialer up([&] { return none.dial(true); }, {1h, 1h, 1h});
  ASSERT_FALSE(up.start(false));
  up.lost();
  // In the hour's pause: no dial, and stop() returns at once.
  EXPECT_FALSE(none.waitFor(1, 100ms));
  up.stop();
  EXPECT_EQ(none.count(), 0);
}

TEST(Redialer, NotStartedNeverDials) {
  Dials dials;
  {
    sdk::Redialer r([&] { return dials.dial(true); }, {});
    ASSERT_FALSE(r.start(false));
  }
  EXPECT_EQ(dials.count(), 0);
}
