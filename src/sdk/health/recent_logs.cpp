/*
 * Keeps the latest log messages of each device uid in a bounded map behind one mutex. A message is
 * turned into text, cut and masked before the lock is taken, then filed under its uid, which is
 * stamped with a growing sequence number. Readers get a copy of the entries, so nothing they hold
 * points into the map once the lock is released.
 */
#include "sdk/health/recent_logs.h"

#include <algorithm>
#include <utility>

#include "sdk/core/console.h"
#include "sdk/core/json.h"
#include "sdk/core/secrets.h"

namespace sdk {
namespace {

std::string textOf(const Value& msg) {
  if (msg.kind() == Kind::String) return msg.asString();
  Result<std::string> json = json::write(msg);
  if (json.err) return json.err.text();
  return std::move(json.value);
}

}  // namespace

void RecentLogs::add(std::string_view level, const std::string& uid, const Value& msg,
                     std::int64_t unixMs) {
  // Passwords never show on the console; the page is read over the site
  // network, so they do not show there either.
  LogEntry e{std::string(level), unixMs, secrets::mask(console::clip(textOf(msg), kMaxText))};
  MutexLock lock(mu_);
  auto it = byUid_.find(uid);
  if (it == byUid_.end()) {
    if (byUid_.size() >= kMaxUids) {
      // The smallest lastSeq marks the uid that logged longest ago. This linear scan runs only
      // when a new uid meets a full map.
      auto oldest = std::min_element(
          byUid_.begin(), byUid_.end(),
          [](const auto& a, const auto& b) { return a.second.lastSeq < b.second.lastSeq; });
      byUid_.erase(oldest);
    }
    it = byUid_.emplace(uid, Uid{}).first;
  }
  Uid& u = it->second;
  if (u.entries.size() >= kPerUid) u.entries.erase(u.entries.begin());
  u.entries.push_back(std::move(e));
  u.lastSeq = ++seq_;
}

std::vector<LogEntry> RecentLogs::of(const std::string& uid) const {
  MutexLock lock(mu_);
  auto it = byUid_.find(uid);
  return it == byUid_.end() ? std::vector<LogEntry>{} : it->second.entries;
}

RecentLogs& recentLogs() {
  static RecentLogs logs;
  return logs;
}

}  // namespace sdk
