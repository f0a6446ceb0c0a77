#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sdk/core/console.h"
#include "sdk/core/mutex.h"

// Keeps a flood of one kind of log line from becoming a flood of output: a
// peer that repeats the same fault thousands of times a second costs a few
// lines a second.
namespace sdk::console {

// Collapses repeats of one kind of line. The first `burst` lines of a kind
// are written as they are; after that at most one summary line per
// `window`: the line's text followed by " ... repeated N times", N counting
// the lines of that kind since the last one written, this one included. A
// kind that stays quiet for a whole window starts afresh (a count still
// pending goes out with its next line). Kinds are fixed texts chosen by the
// caller, so their number is bounded by the code. Safe for concurrent use.
class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Verdict : std::uint8_t { Drop, Write, Summary };
  struct Outcome {
    Verdict verdict = Verdict::Drop;
    std::uint64_t repeated = 0;  // for a summary: the lines it stands for
  };

  RepeatLimiter(std::size_t burst, Clock::duration window);

  // What to do with one more line of `kind` seen at `now`.
  Outcome note(std::string_view kind, Clock::time_point now = Clock::now());

  // The text to write for an outcome: empty for Drop, `text` itself, or
  // `text` with the summary's " ... repeated N times".
  static std::string render(const Outcome& o, std::string_view text);

  // Writes a console line of `parts` (joined as console::line does) at
  // level `l`, collapsed under `kind`. Nothing is counted, and no text made,
  // while the level is below the threshold.
  template <class... P>
  void line(Level l, std::string_view kind, const P&... parts) {
    if (!enabled(l)) return;
    Outcome o = note(kind);
    if (o.verdict != Verdict::Drop) write(l, render(o, join(parts...)));
  }
  template <class... P>
  void warn(std::string_view kind, const P&... parts) {
    line(Level::Warning, kind, parts...);
  }

 private:
  struct State {
    std::size_t written = 0;    // lines written as they are in this run
    std::uint64_t pending = 0;  // lines left out since the last one written
    Clock::time_point lastSeen{};
    Clock::time_point lastOut{};
  };

  const std::size_t burst_;
  const Clock::duration window_;
  Mutex mu_;
  std::map<std::string, State, std::less<>> kinds_ GUARDED_BY(mu_);
};

}  // namespace sdk::console
