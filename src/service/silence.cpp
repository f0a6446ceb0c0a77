/*
 * Keeps a heard-or-silent state from the times its caller passes in: due() enters silence,
 * retried() spaces the start orders within it, and heard() ends it.
 */
#include "service/silence.h"

#include <algorithm>

namespace service {

SilenceWatch::SilenceWatch(Millis limit, Millis retryEvery, Clock::time_point now)
    : limit_(limit), retryEvery_(retryEvery), lastHeard_(now) {}

SilenceWatch::Millis SilenceWatch::readLimit(Clock::time_point now) const {
  const Clock::time_point at = silent_ ? nextTry_ : lastHeard_ + limit_;
  return std::max(Millis(0), std::chrono::ceil<Millis>(at - now));
}

SilenceWatch::Due SilenceWatch::due(Clock::time_point now) {
  if (silent_) return now >= nextTry_ ? Due::Retry : Due::Nothing;
  if (now - lastHeard_ < limit_) return Due::Nothing;
  // nextTry_ is not set here: the caller must follow with retried(), or the next due() compares
  // against a stale time.
  silent_ = true;
  refusalSaid_ = false;
  return Due::Silence;
}

void SilenceWatch::retried(Clock::time_point now) {
  nextTry_ = now + retryEvery_;
}

std::optional<SilenceWatch::Clock::duration> SilenceWatch::heard(Clock::time_point now) {
  // Taken before lastHeard_ moves, or it would be zero.
  const Clock::duration quiet = now - lastHeard_;
  lastHeard_ = now;
  if (!silent_) return std::nullopt;
  silent_ = false;
  return quiet;
}

bool SilenceWatch::firstRefusal() {
  if (refusalSaid_) return false;
  refusalSaid_ = true;
  return true;
}

}  // namespace service
