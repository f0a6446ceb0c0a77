/*
 * Keeps the largest publish lag per second in a small ring of atomic slots. note() raises or
 * restarts the slot of its second, and worst() takes the maximum over slots whose stored second
 * lies in the window, so old slots need no clearing.
 */
#include "sdk/health/publish_lag.h"

#include <algorithm>

namespace sdk {
namespace {

constexpr std::uint64_t kLagMask = 0xFFFFFFFFu;

std::int64_t secondOf(PublishLag::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Second 10 with 1500 ms stores 11 in the high half and 1500 in the low half. Clamping the lag
// keeps it from spilling into the second.
std::uint64_t pack(std::int64_t second, std::uint64_t lagMs) {
  return (static_cast<std::uint64_t>(second + 1) << 32) | std::min(lagMs, kLagMask);
}

// An untouched slot gives -1, which matches no second that worst() looks up.
std::int64_t slotSecond(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 32) - 1;
}

}  // namespace

void PublishLag::note(std::chrono::milliseconds lag, Clock::time_point now) {
  const std::int64_t second = secondOf(now);
  const std::uint64_t ms = lag.count() > 0 ? static_cast<std::uint64_t>(lag.count()) : 0;
  std::atomic<std::uint64_t>& slot = slots_[static_cast<std::size_t>(second % kSeconds)];
  std::uint64_t cur = slot.load(std::memory_order_relaxed);
  for (;;) {
    // A slot of an older second starts afresh; one of this second only grows.
    if (slotSecond(cur) == second && (cur & kLagMask) >= std::min(ms, kLagMask)) return;
    // A failed exchange reloads `cur`, so the check above runs again on what another thread
    // stored.
    if (slot.compare_exchange_weak(cur, pack(second, ms), std::memory_order_relaxed)) return;
  }
}

std::chrono::milliseconds PublishLag::worst(Clock::time_point now) const {
  const std::int64_t second = secondOf(now);
  std::uint64_t most = 0;
  for (std::int64_t s = second - kSeconds + 1; s <= second; ++s) {
    // A negative second would give a negative index.
    if (s < 0) continue;
    const std::uint64_t v =
        slots_[static_cast<std::size_t>(s % kSeconds)].load(std::memory_order_relaxed);
    // At second 10, slot 1 may still hold second 7, which must not count.
    if (slotSecond(v) == s) most = std::max(most, v & kLagMask);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(most));
}

PublishLag& publishLag() {
  static PublishLag lag;
  return lag;
}

std::string behindReason(std::chrono::milliseconds lag, std::chrono::milliseconds limit) {
  // A lag equal to the limit is not behind; above it, 12900 ms reads as "12 s".
  if (lag <= limit) return {};
  return "publishing behind by " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lag).count()) + " s";
}

}  // namespace sdk
