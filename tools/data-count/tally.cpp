#include "tally.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>

namespace datacount {
namespace {

void appendMember(std::string& out, std::string_view key, std::int64_t v) {
  out.append(",\"").append(key).append("\":").append(std::to_string(v));
}

void appendMember(std::string& out, std::string_view key, std::uint64_t v) {
  out.append(",\"").append(key).append("\":").append(std::to_string(v));
}

// Topics and routing keys are written as they came, with the two characters
// JSON must escape escaped and control bytes dropped.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> messageTime(std::string_view payload) {
  // The member is the message's last one: look only at its tail.
  constexpr std::string_view key = "\"time\":";
  std::string_view tail = payload.substr(payload.size() > 40 ? payload.size() - 40 : 0);
  auto at = tail.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = tail.data() + at + key.size();
  const char* end = tail.data() + tail.size();
  std::int64_t t = 0;
  auto [ptr, ec] = std::from_chars(first, end, t);
  if (ec != std::errc() || ptr == first) return std::nullopt;
  return t;
}

void Tally::add(std::string_view source, std::string_view payload, std::int64_t arrivalMs) {
  if (messages_ == 0) firstMs_ = arrivalMs;
  ++messages_;
  bytes_ += payload.size();
  lastMs_ = arrivalMs;
  auto it = sources_.find(source);
  if (it == sources_.end()) it = sources_.emplace(std::string(source), PerSource{}).first;
  PerSource& s = it->second;
  ++s.messages;
  std::optional<std::int64_t> t = messageTime(payload);
  if (!t) {
    ++untimed_;
    return;
  }
  const bool back = s.timed && *t < s.lastTime;
  if (back) ++backwards_;
  if (backwardsLimit_ > 0) follow(source, s, payload, *t, back);
  s.lastTime = *t;
  s.timed = true;
  std::int64_t lag = arrivalMs - *t;
  if (lag < 0) {
    ++early_;
    lag = 0;
  }
  maxLagMs_ = std::max(maxLagMs_, lag);
  ++(*lags_)[std::min<std::size_t>(static_cast<std::size_t>(lag), kBuckets - 1)];
}

void Tally::follow(std::string_view source, PerSource& s, std::string_view payload, std::int64_t t,
                   bool back) {
  const bool duplicate = !s.seen.insert(std::hash<std::string_view>{}(payload)).second;
  if (duplicate) ++duplicates_;
  if (back && duplicate) ++backwardsDup_;
  if (s.rewind && t > s.rewind->fromTime) tell(source, s);
  if (back && !s.rewind) s.rewind = Rewind{s.messages - 1, s.lastTime, t, duplicate, 0, 0, t};
  if (!s.rewind) return;
  // A step back within one being followed belongs to it.
  ++s.rewind->run;
  if (duplicate) ++s.rewind->runDuplicates;
  s.rewind->lowest = std::min(s.rewind->lowest, t);
}

void Tally::tell(std::string_view source, PerSource& s) {
  const Rewind r = *s.rewind;
  s.rewind.reset();
  if (s.told >= backwardsLimit_) return;
  ++s.told;
  std::string line = "{\"type\":\"backwards\",\"source\":";
  appendJsonString(line, source);
  appendMember(line, "index", r.index);
  appendMember(line, "prev_time", r.fromTime);
  appendMember(line, "time", r.toTime);
  appendMember(line, "step_ms", r.fromTime - r.toTime);
  line += r.duplicate ? ",\"duplicate\":true" : ",\"duplicate\":false";
  appendMember(line, "lowest", r.lowest);
  appendMember(line, "run", r.run);
  appendMember(line, "run_duplicates", r.runDuplicates);
  line += "}\n";
  std::fputs(line.c_str(), stderr);
}

void Tally::tellPending() {
  for (auto& [name, s] : sources_) {
    if (s.rewind) tell(name, s);
  }
}

void Tally::setBrokerCount(std::uint64_t n, std::int64_t atMs) {
  brokerCount_ = n;
  brokerCountMs_ = atMs;
}

std::int64_t Tally::lagPercentile(double p) const {
  const std::uint64_t timed = messages_ - untimed_;
  if (timed == 0) return -1;
  // The smallest lag that at least p of the messages did not exceed.
  const auto rank = static_cast<std::uint64_t>(p * static_cast<double>(timed) + 0.999999);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += (*lags_)[i];
    if (seen >= std::max<std::uint64_t>(rank, 1)) return static_cast<std::int64_t>(i);
  }
  return static_cast<std::int64_t>(kBuckets - 1);
}

std::string Tally::progressJson(int phase) const {
  std::string out = "{\"type\":\"progress\"";
  appendMember(out, "phase", std::int64_t{phase});
  appendMember(out, "messages", messages_);
  appendMember(out, "last_ms", lastMs_);
  if (brokerCount_) {
    appendMember(out, "broker_received", *brokerCount_);
    appendMember(out, "broker_received_ms", brokerCountMs_);
  }
  out += '}';
  return out;
}

std::string Tally::reportJson(int phase) const {
  std::string out = "{\"type\":\"report\"";
  appendMember(out, "phase", std::int64_t{phase});
  appendMember(out, "messages", messages_);
  appendMember(out, "bytes", bytes_);
  appendMember(out, "first_ms", firstMs_);
  appendMember(out, "last_ms", lastMs_);
  appendMember(out, "lag_p50_ms", lagPercentile(0.50));
  appendMember(out, "lag_p99_ms", lagPercentile(0.99));
  appendMember(out, "lag_max_ms", messages_ > untimed_ ? maxLagMs_ : std::int64_t{-1});
  appendMember(out, "untimed", untimed_);
  appendMember(out, "early", early_);
  appendMember(out, "backwards", backwards_);
  if (backwardsLimit_ > 0) {
    appendMember(out, "duplicates", duplicates_);
    appendMember(out, "backwards_dup", backwardsDup_);
  }
  if (brokerCount_) {
    appendMember(out, "broker_received", *brokerCount_);
    appendMember(out, "broker_received_ms", brokerCountMs_);
  }
  out += ",\"sources\":{";
  // Sorted, so that two reports read alike.
  std::map<std::string_view, std::uint64_t> sorted;
  for (const auto& [name, s] : sources_) sorted.emplace(name, s.messages);
  bool first = true;
  for (const auto& [name, n] : sorted) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, name);
    out += ':';
    out += std::to_string(n);
  }
  out += "}}";
  return out;
}

void Tally::reset() {
  messages_ = bytes_ = untimed_ = backwards_ = early_ = duplicates_ = backwardsDup_ = 0;
  firstMs_ = lastMs_ = maxLagMs_ = 0;
  lags_->fill(0);
  sources_.clear();
}

}  // namespace datacount
