#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace datacount {

// Wall-clock Unix milliseconds, the clock a data message's "time" uses.
std::int64_t nowMs();

// The "time" member at the end of a data message ({...,"time":N}), if any.
std::optional<std::int64_t> messageTime(std::string_view payload);

// What arrived during one phase of a run: counts per source (topic or
// routing key), the lag from each message's "time" to its arrival, and how
// often a source's "time" went backwards. Memory stays bounded by the number
// of sources, whatever the rate.
class Tally {
 public:
  // Also tells a step back onto a message that came before (a duplicate)
  // from one onto a message never seen (a reordering), at the cost of a
  // hash of every message kept: the first `limit` steps back of each source
  // are written to stderr, one JSON line each once the source is past its
  // earlier time again, and the report gains duplicates, backwards_dup and
  // backwards_new.
  void reportBackwards(std::size_t limit) { backwardsLimit_ = limit; }
  // Writes the steps back still followed (before a report).
  void tellPending();
  void add(std::string_view source, std::string_view payload, std::int64_t arrivalMs);
  // The broker's own count of received messages, when it is watched.
  void setBrokerCount(std::uint64_t n, std::int64_t atMs);

  std::uint64_t messages() const { return messages_; }
  std::int64_t lastMs() const { return lastMs_; }
  std::optional<std::uint64_t> brokerCount() const { return brokerCount_; }
  std::int64_t brokerCountMs() const { return brokerCountMs_; }

  // {"type":"progress",...}: the totals so far, for a driving script.
  std::string progressJson(int phase) const;
  // {"type":"report",...}: everything, with lag percentiles and per source.
  std::string reportJson(int phase) const;
  // Starts a new phase; the broker count is kept, it is the broker's.
  void reset();

 private:
  // Lags in whole milliseconds; the last bucket holds everything longer.
  static constexpr std::size_t kBuckets = 120'001;
  // A step back being followed: where it began, and what came until the
  // source's time reached the one it stepped back from.
  struct Rewind {
    std::uint64_t index = 0;
    std::int64_t fromTime = 0;
    std::int64_t toTime = 0;
    bool duplicate = false;
    std::uint64_t run = 0;
    std::uint64_t runDuplicates = 0;
    std::int64_t lowest = 0;
  };
  struct PerSource {
    std::uint64_t messages = 0;
    std::int64_t lastTime = 0;
    bool timed = false;
    // Only with reportBackwards.
    std::unordered_set<std::uint64_t> seen;
    std::optional<Rewind> rewind;
    std::size_t told = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::int64_t lagPercentile(double p) const;
  void follow(std::string_view source, PerSource& s, std::string_view payload, std::int64_t t,
              bool back);
  void tell(std::string_view source, PerSource& s);

  std::uint64_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t untimed_ = 0;    // no readable "time" member
  std::uint64_t backwards_ = 0;  // a source's "time" below its previous one
  std::uint64_t early_ = 0;      // arrived before its own "time" (clock skew)
  std::int64_t firstMs_ = 0;
  std::int64_t lastMs_ = 0;
  std::int64_t maxLagMs_ = 0;
  std::unique_ptr<std::array<std::uint64_t, kBuckets>> lags_ =
      std::make_unique<std::array<std::uint64_t, kBuckets>>();
  std::unordered_map<std::string, PerSource, Hash, std::equal_to<>> sources_;
  std::size_t backwardsLimit_ = 0;
  std::uint64_t duplicates_ = 0;    // with reportBackwards: payloads seen before
  std::uint64_t backwardsDup_ = 0;  // steps back onto a duplicate
  std::optional<std::uint64_t> brokerCount_;
  std::int64_t brokerCountMs_ = 0;
};

}  // namespace datacount
