// The redialer: the first dial at once, then paced; a loss dials again at
// once; stop() ends it while it waits out a pause, however long.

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
  bool waitFor(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return count_ >= n; });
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
  // own dial can happen within it.
  sdk::Redialer r([&] { return dials.dial(answer.load()); }, {1h, 1h});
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

TEST(Redialer, NotStartedNeverDials) {
  Dials dials;
  {
    sdk::Redialer r([&] { return dials.dial(true); }, {});
    ASSERT_FALSE(r.start(false));
  }
  EXPECT_EQ(dials.count(), 0);
}
