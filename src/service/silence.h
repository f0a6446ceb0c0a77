#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// When a reading pipeline's station counts as silent, and when a silent
// station is due for another start order. A station that reboots comes
// back waiting for a start order: without one it would stay quiet for good.
namespace service {

// Pure: the read loop says what happened and when, and asks how long its
// next read may wait.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Millis = std::chrono::milliseconds;

  enum class Due : std::uint8_t {
    Nothing,  // the read ran out early: read again
    Silence,  // nothing came for the limit: the station has just fallen silent
    Retry,    // still silent, and the next start order is due
  };

  // `limit`: how long without a datagram makes a station silent;
  // `retryEvery`: the pause between two start-order exchanges while silent.
  SilenceWatch(Millis limit, Millis retryEvery, Clock::time_point now);

  bool silent() const { return silent_; }
  // How long the next read may wait before something is due; never less
  // than 0, rounded up so that a read never ends before its time.
  Millis readLimit(Clock::time_point now) const;
  // A read ran out at `now`.
  Due due(Clock::time_point now);
  // A start-order exchange ended at `now`.
  void retried(Clock::time_point now);
  // A datagram came. When it ends a silence: how long nothing had come.
  std::optional<Clock::duration> heard(Clock::time_point now);
  // How long nothing has come.
  Clock::duration quietFor(Clock::time_point now) const { return now - lastHeard_; }
  // True for the first refusal of the start order in a silence: one line
  // says so, the later attempts are quiet.
  bool firstRefusal();

 private:
  const Millis limit_;
  const Millis retryEvery_;
  Clock::time_point lastHeard_;
  Clock::time_point nextTry_{};
  bool silent_ = false;
  bool refusalSaid_ = false;
};

}  // namespace service
