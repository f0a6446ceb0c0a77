/*
 * Writes the status document as JSON text straight into one string, and reads the query that
 * selects which histories it carries. statusJson walks the snapshot from driver to broker, totals
 * and devices; the small helpers each append one piece to the same string, while commas are placed
 * by whoever calls them. historyWanted turns a query into a set of ids, and historyKey spells that
 * set in one fixed way, so both must agree on separators and escapes.
 */
#include "sdk/health/status_json.h"

#include <algorithm>
#include <cmath>

#include "sdk/core/json.h"
#include "sdk/core/text.h"

namespace sdk {
namespace {

// Members are written by hand in a fixed order: the document is rebuilt
// every second for every device, and a value tree of it would cost more
// than the numbers themselves.
void key(std::string& out, std::string_view k) {
  json::appendString(out, k);
  out.push_back(':');
}

void member(std::string& out, std::string_view k, std::string_view v) {
  key(out, k);
  json::appendString(out, v);
}

void count(std::string& out, std::string_view k, std::uint64_t v) {
  key(out, k);
  json::appendUint(out, v);
}

// JSON numbers cannot be NaN or infinite, so these go out as quoted texts; null is kept for a tag
// that has no value yet.
void latest(std::string& out, std::optional<float> v) {
  if (!v) {
    out += "null";
  } else if (std::isnan(*v)) {
    out += "\"NaN\"";
  } else if (std::isinf(*v)) {
    out += *v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    (void)json::appendFloat32(out, *v);
  }
}

// [min,max,last] of a second, or null.
void range(std::string& out, const std::optional<status::Range>& r) {
  // One non-finite number turns the whole second into null, which keeps its place in the history
  // array, so later seconds do not shift.
  if (!r || !std::isfinite(r->min) || !std::isfinite(r->max) || !std::isfinite(r->last)) {
    out += "null";
    return;
  }
  out.push_back('[');
  (void)json::appendFloat32(out, r->min);
  out.push_back(',');
  (void)json::appendFloat32(out, r->max);
  out.push_back(',');
  (void)json::appendFloat32(out, r->last);
  out.push_back(']');
}

void tag(std::string& out, const status::TagStatus& t) {
  out.push_back('{');
  member(out, "id", t.id);
  out.push_back(',');
  key(out, "value");
  latest(out, t.latest);
  out.push_back(',');
  key(out, "history");
  // A history that is absent is written as null, while one that is present but holds no seconds
  // becomes [].
  if (!t.history) {
    out += "null}";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < t.history->size(); ++i) {
    if (i > 0) out.push_back(',');
    range(out, (*t.history)[i]);
  }
  out += "]}";
}

void message(std::string& out, const LogEntry& e) {
  out.push_back('{');
  member(out, "level", e.level);
  out.push_back(',');
  key(out, "time");
  json::appendInt(out, e.unixMs);
  out.push_back(',');
  member(out, "text", e.text);
  out.push_back('}');
}

void device(std::string& out, const status::DeviceStatus& d,
            const std::function<std::vector<LogEntry>(const std::string&)>& messages) {
  out.push_back('{');
  member(out, "id", d.id);
  out.push_back(',');
  member(out, "uid", d.uid);
  out.push_back(',');
  member(out, "state", d.state);
  out.push_back(',');
  count(out, "datagrams", d.datagrams);
  out.push_back(',');
  count(out, "parseFailures", d.parseFailures);
  out.push_back(',');
  key(out, "socketDrops");
  // Null tells a reader that no count is available, which a zero would hide.
  if (d.socketDrops) {
    json::appendUint(out, *d.socketDrops);
  } else {
    out += "null";
  }
  out.push_back(',');
  count(out, "batchesDropped", d.batchesDropped);
  out.push_back(',');
  count(out, "pointsWritten", d.pointsWritten);
  out.push_back(',');
  count(out, "writeFailures", d.writeFailures);
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < d.tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    tag(out, d.tags[i]);
  }
  out += "],\"messages\":[";
  // An empty std::function throws when called, so without a message source the array simply stays
  // empty.
  if (messages) {
    std::vector<LogEntry> list = messages(d.uid);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(',');
      message(out, list[i]);
    }
  }
  out += "]}";
}

}  // namespace

std::string statusJson(const StatusSnapshot& s) {
  std::string out;
  // An estimate that saves regrowing the string, not a limit: three devices reserve 512 + 3 * 2048
  // = 6656 bytes, and a longer document still fits.
  out.reserve(512 + s.devices.size() * 2048);
  out += "{\"driver\":{";
  member(out, "id", s.driverId);
  out.push_back(',');
  member(out, "name", s.driverName);
  out.push_back(',');
  member(out, "serviceId", s.serviceId);
  out.push_back(',');
  member(out, "serviceName", s.serviceName);
  out.push_back(',');
  member(out, "version", s.version);
  out.push_back(',');
  key(out, "uptimeMs");
  json::appendInt(out, s.uptimeMs);
  out.push_back(',');
  key(out, "time");
  json::appendInt(out, s.unixMs);
  out += "},\"broker\":{";
  member(out, "action", s.dataAction);
  out.push_back(',');
  key(out, "mqttConnected");
  out += s.mqttConnected ? "true" : "false";
  out.push_back(',');
  member(out, "health", s.unhealthy.empty() ? "ok" : s.unhealthy);
  out += ",\"buffer\":";
  if (s.buffer) {
    const BufferStatus& b = *s.buffer;
    out += "{\"brokerUp\":";
    out += b.brokerUp ? "true" : "false";
    out.push_back(',');
    count(out, "points", b.points);
    out.push_back(',');
    count(out, "bytes", b.bytes);
    out.push_back(',');
    count(out, "oldestSeconds", b.oldestSeconds);
    out.push_back(',');
    count(out, "droppedPoints", b.droppedPoints);
    out.push_back(',');
    count(out, "replayedPoints", b.replayedPoints);
    out.push_back('}');
  } else {
    out += "null";
  }
  out += "},\"totals\":{";
  count(out, "pointsPublished", s.pointsPublished);
  out.push_back(',');
  count(out, "publishFailures", s.publishFailures);
  out.push_back(',');
  count(out, "pointsDropped", s.pointsDropped);
  out += "},\"devices\":[";
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    if (i > 0) out.push_back(',');
    device(out, s.devices[i], s.messages);
  }
  out += "]}";
  return out;
}

// The first history parameter decides and later ones are ignored. "history=" with no ids returns
// an empty set, which asks for no history, unlike nullopt, which asks for every one.
std::optional<std::set<std::string>> historyWanted(std::string_view query) {
  while (!query.empty()) {
    std::string_view param = query.substr(0, query.find('&'));
    // Removes the parameter and its "&"; the last parameter has none, so min keeps the removal
    // within the text. For "x=1&history=a" it first removes 4 bytes, then all 9 that are left.
    query.remove_prefix(std::min(query.size(), param.size() + 1));
    if (!param.starts_with("history=")) continue;
    param.remove_prefix(8);
    std::set<std::string> ids;
    while (!param.empty()) {
      std::string_view id = param.substr(0, param.find(','));
      param.remove_prefix(std::min(param.size(), id.size() + 1));
      // Decoding comes after the split at commas, so an escaped comma stays inside its id:
      // "a,b%2Cc" gives "a" and "b,c". Empty pieces, as in "a,,b", are skipped.
      if (!id.empty()) ids.insert(text::percentDecode(id));
    }
    return ids;
  }
  return std::nullopt;
}

// The set sorts the ids and drops duplicates, so "history=b,a,b" and "history=a,b" both give
// "history=a,b". No parameter gives an empty key, while a parameter without ids gives "history=",
// which keeps the two requests apart.
std::string historyKey(std::string_view query) {
  std::optional<std::set<std::string>> ids = historyWanted(query);
  if (!ids) return {};
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string key = "history=";
  bool first = true;
  for (const std::string& id : *ids) {
    if (!first) key.push_back(',');
    first = false;
    for (char ch : id) {
      // Where char is signed, a byte from 0x80 up would be negative and its shift would index
      // outside kHex.
      auto b = static_cast<unsigned char>(ch);
      if (b > 0x20 && b < 0x7f && ch != '%' && ch != ',' && ch != '&') {
        key.push_back(ch);
      } else {
        key.push_back('%');
        // High half first, then the low one: a comma is 0x2C, so 2 and 12 pick "2" and "C" for
        // %2C.
        key.push_back(kHex[b >> 4]);
        key.push_back(kHex[b & 15]);
      }
    }
  }
  return key;
}

}  // namespace sdk
