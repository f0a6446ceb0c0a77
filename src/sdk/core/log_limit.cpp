/*
 * Counts lines per kind under mu_: note() decides whether the next one is written, dropped or
 * folded into a summary, and render() words that outcome without touching the counts.
 */
#include "sdk/core/log_limit.h"

#include <utility>

namespace sdk::console {

RepeatLimiter::RepeatLimiter(std::size_t burst, Clock::duration window)
    : burst_(burst), window_(window) {}

RepeatLimiter::Outcome RepeatLimiter::note(std::string_view kind, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), State{}).first;
  State& s = it->second;
  // A new State has both counts at zero, so its unset lastSeen cannot make it quiet.
  const bool quiet = s.written + s.pending > 0 && now - s.lastSeen >= window_;
  if (quiet) s.written = 0;
  s.lastSeen = now;
  if (s.written < burst_) {
    ++s.written;
    s.lastOut = now;
    if (s.pending == 0) return {Verdict::Write, 0};
    // The current line counts too: 4 pending give "repeated 5 times".
    Outcome o{Verdict::Summary, s.pending + 1};
    s.pending = 0;
    return o;
  }
  ++s.pending;
  // A drop leaves lastOut alone, so a steady flood still yields a summary.
  if (now - s.lastOut < window_) return {Verdict::Drop, 0};
  Outcome o{Verdict::Summary, s.pending};
  s.pending = 0;
  s.lastOut = now;
  return o;
}

std::string RepeatLimiter::render(const Outcome& o, std::string_view text) {
  switch (o.verdict) {
    case Verdict::Drop:
      return {};
    case Verdict::Write:
      return std::string(text);
    case Verdict::Summary:
      break;
  }
  std::string out(text);
  out += " ... repeated ";
  out += std::to_string(o.repeated);
  out += " times";
  return out;
}

}  // namespace sdk::console
