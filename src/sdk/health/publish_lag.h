#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace sdk {

// How far publishing runs behind: for each publish, how long before it the
// driver had received the data it carries. The host notes every write and
// answers with the largest lag of the last kSeconds seconds, so one late
// device shows among many on time, and a backlog stays visible between two
// slow writes; nothing when nothing was published in them (a device
// without data is not behind; a broker that takes nothing is the stall
// rule's). Lock-free: WritePoints runs on many threads at once.
class PublishLag {
 public:
  using Clock = std::chrono::steady_clock;
  // The current second and the two before it.
  static constexpr std::int64_t kSeconds = 3;

  // A negative lag (the wall clock stepped back) counts as none.
  void note(std::chrono::milliseconds lag, Clock::time_point now = Clock::now());
  // The largest lag noted in the last kSeconds seconds, zero when none.
  std::chrono::milliseconds worst(Clock::time_point now = Clock::now()) const;

 private:
  // One slot per second, reused every kSeconds: the second plus one (zero
  // for never) in the high half, the largest lag in milliseconds (at most
  // 2^32 - 1, 49 days) in the low half, so a slot changes in one step.
  std::array<std::atomic<std::uint64_t>, kSeconds> slots_{};
};

// The host's one measure of its publishing.
PublishLag& publishLag();

// "publishing behind by N s" (whole seconds) when `lag` is over `limit`,
// else empty: the reason /healthz gives.
std::string behindReason(std::chrono::milliseconds lag, std::chrono::milliseconds limit);

}  // namespace sdk
