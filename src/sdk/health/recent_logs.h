#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/mutex.h"
#include "sdk/core/value.h"

namespace sdk {

// One platform log message as the status page shows it.
struct LogEntry {
  std::string level;        // "warn" or "error"
  std::int64_t unixMs = 0;  // when it was logged
  std::string text;         // the message's text (a non-text message as its JSON)
};

// The last few warnings and errors logged for each device uid, the same
// messages that go out on logs/<level>/<uid>. Bounded whatever the driver
// logs: kPerUid entries of kMaxText bytes (and a cut marker) for kMaxUids
// uids at most; a new uid beyond that displaces the one that logged
// longest ago.
class RecentLogs {
 public:
  static constexpr std::size_t kPerUid = 5;
  static constexpr std::size_t kMaxUids = 1024;
  static constexpr std::size_t kMaxText = 1024;

  void add(std::string_view level, const std::string& uid, const Value& msg, std::int64_t unixMs);
  // The entries of `uid`, oldest first.
  std::vector<LogEntry> of(const std::string& uid) const;

 private:
  struct Uid {
    std::vector<LogEntry> entries;  // oldest first
    std::uint64_t lastSeq = 0;
  };
  mutable Mutex mu_;
  std::map<std::string, Uid> byUid_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
};

// The process's one record, fed by the host's LogWarn and LogError.
RecentLogs& recentLogs();

}  // namespace sdk
