// WritePoints: one data point checked, converted field by field, serialised
// as the platform's data message and published. Runs on the caller's thread
// and keeps no lock of its own; the buffers it reuses are per thread.

#include "sdk/publish/publish.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/console.h"
#include "sdk/core/json.h"
#include "sdk/publish/convert.h"
#include "sdk/publish/packed_point.h"

namespace sdk {
namespace {

// One converted field waiting to be written under its tag id.
struct Entry {
  std::string_view id;  // points into the tag's map, alive for the call
  const Value* raw;     // the value itself when conversion passes it through
  double number;        // the converted value of a numeric kind
  std::uint32_t order;  // position in the point, so that the later wins
  bool numeric;
};

// Per-thread scratch of encodePoint. Cleared, never shrunk, so a thread that
// sends many points stops allocating after its first.
struct Scratch {
  std::vector<Entry> entries;
  std::vector<Value> holders;  // parsed tags of the general path
};

Scratch& scratch() {
  thread_local Scratch s;
  s.entries.clear();
  s.holders.clear();
  return s;
}

// The tag's map: the record's own when it keeps one, else the JSON round
// trip, kept in the scratch for the rest of the call.
const Map* tagMap(const Value& tag, Scratch& s) {
  if (tag.kind() == Kind::Record) {
    if (const Map* m = tag.asRecord().jsonObject()) return m;
  }
  const Map* m = nullptr;
  Value holder;
  if (Error e = tagObject(tag, holder, m)) {
    console::warn("转换值错误,", e);
    return nullptr;
  }
  if (holder.isNull()) return m;
  s.holders.push_back(std::move(holder));
  return &s.holders.back().asMap();
}

// Zero padding keeps the byte order: a shorter id compares as its prefix.
std::uint64_t sortKey(std::string_view id) {
  std::uint64_t k = 0;
  std::size_t n = std::min<std::size_t>(id.size(), 8);
  for (std::size_t i = 0; i < 8; ++i) {
    k = (k << 8) | (i < n ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return k;
}

// Converts one field and files it, or says why not.
void fileField(const Field& f, std::uint32_t order, Scratch& s) {
  if (f.Tag.isNull()) return;
  if (f.Tag.kind() == Kind::Record) {
    // A tag without conversion settings: a number converts to itself.
    if (const std::string* id = f.Tag.asRecord().plainTagId()) {
      // Filled in place: a copy of a half-written entry stalls on its stores.
      Entry& e = s.entries.emplace_back();
      e.id = *id;
      e.raw = &f.Value;
      e.order = order;
      e.numeric = f.Value.isNumeric();
      if (e.numeric) e.number = f.Value.toDouble();
      return;
    }
  }
  const Map* tag = tagMap(f.Tag, s);
  if (!tag) return;
  TagKeys keys = scanTag(*tag);
  if (!keys.id || keys.id->kind() != Kind::String) return;
  const std::string& id = keys.id->asString();
  Entry e{id, &f.Value, 0, order, f.Value.isNumeric()};
  if (e.numeric) e.number = convertNumber(keys, f.Value.toDouble());
  s.entries.push_back(e);
}

// Unsigned byte order, a prefix first. Ids that differ in their first 8
// bytes are told apart by one integer comparison of their sort keys.
bool idBefore(const Entry& a, std::uint64_t aKey, const Entry& b, std::uint64_t bKey) {
  if (aKey != bKey) return aKey < bKey;
  // Equal keys mean equal first bytes, up to 8 or the shorter id.
  std::size_t n = std::min(a.id.size(), b.id.size());
  for (std::size_t i = std::min<std::size_t>(n, 8); i < n; ++i) {
    auto x = static_cast<unsigned char>(a.id[i]);
    auto y = static_cast<unsigned char>(b.id[i]);
    if (x != y) return x < y;
  }
  if (a.id.size() != b.id.size()) return a.id.size() < b.id.size();
  return a.order < b.order;
}

Error fieldError(const Error& e, std::string_view id) {
  std::string text = e.text();
  text += " (field ";
  json::appendString(text, id);
  text += ')';
  return Error(std::move(text));
}

// The members of a "fields" object: which entry each one writes, in byte
// order of the ids with the later field winning among equal ids, and its
// name as JSON text. A device's points carry the same tags step after step,
// so the sorting and the escaping are done once for a run of them. The ids
// are compared by content: a reloaded configuration may put other tags
// where the old ones were.
struct FieldsLayout {
  std::vector<std::string> ids;     // of the entries, in field order
  std::vector<std::uint32_t> pick;  // the entry of each member
  std::vector<std::string> names;   // "id": (with the comma before it)
};

bool sameIds(const FieldsLayout& l, const std::vector<Entry>& entries) {
  if (l.ids.size() != entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (l.ids[i] != entries[i].id) return false;
  }
  return true;
}

void layOut(FieldsLayout& l, const std::vector<Entry>& entries) {
  l.ids.clear();
  for (const Entry& e : entries) l.ids.emplace_back(e.id);
  std::vector<std::uint32_t> sorted(entries.size());
  std::vector<std::uint64_t> keys(entries.size());
  for (std::uint32_t i = 0; i < sorted.size(); ++i) {
    sorted[i] = i;
    keys[i] = sortKey(entries[i].id);
  }
  std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
    return idBefore(entries[a], keys[a], entries[b], keys[b]);
  });
  l.pick.clear();
  l.names.clear();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Entry& e = entries[sorted[i]];
    if (i + 1 < sorted.size() && entries[sorted[i + 1]].id == e.id) continue;
    std::string name = l.pick.empty() ? "" : ",";
    json::appendString(name, e.id);
    name += ':';
    l.pick.push_back(sorted[i]);
    l.names.push_back(std::move(name));
  }
}

// `fits` goes false, and the writing stops, at a value whose text the form
// cannot hold as it is.
template <class Form>
Error appendFields(std::string& out, const std::vector<Entry>& entries, bool& fits) {
  thread_local FieldsLayout layout;
  if (!sameIds(layout, entries)) layOut(layout, entries);
  out += '{';
  for (std::size_t m = 0; m < layout.pick.size(); ++m) {
    const Entry& e = entries[layout.pick[m]];
    out += layout.names[m];
    Error err;
    if (e.numeric) {
      err = Form::number(out, e.number);
    } else {
      const std::size_t at = out.size();
      err = json::append(out, *e.raw);
      if (!err && !Form::fits(std::string_view(out).substr(at))) {
        fits = false;
        return {};
      }
    }
    if (err) return fieldError(err, e.id);
  }
  out += '}';
  return {};
}

// The point's fields converted and filed in the scratch, or why none is.
Error fileAll(const Point& point, Scratch& s) {
  if (point.Uid.empty() || point.NodeId.empty() || point.ModelId.empty() || point.Fields.empty()) {
    return Error("数据有空值");
  }
  // The holders must not move while entries point into them.
  s.holders.reserve(point.Fields.size());
  for (std::size_t i = 0; i < point.Fields.size(); ++i) {
    fileField(point.Fields[i], static_cast<std::uint32_t>(i), s);
  }
  if (s.entries.empty()) return Error("数据点为空值");
  return {};
}

// The message of the filed entries appended in `Form`; on failure, or when
// it does not fit the form, `out` is as it was.
template <class Form>
Error appendMessage(const Point& point, const std::vector<Entry>& entries, std::string& out,
                    bool& fits) {
  const std::size_t start = out.size();
  Form::word(out, 0);
  json::appendString(out, point.Uid);
  Form::word(out, 1);
  json::appendString(out, point.ModelId);
  Form::word(out, 2);
  json::appendString(out, point.NodeId);
  Form::word(out, 3);
  Error e = appendFields<Form>(out, entries, fits);
  if (e || !fits) {
    out.resize(start);
    return e;
  }
  Form::time(out, point.UnixTime);
  return {};
}

}  // namespace

Error encodePoint(const Point& point, std::string& out) {
  out.clear();
  return appendPoint(point, out);
}

Error appendPoint(const Point& point, std::string& out) {
  Scratch& s = scratch();
  if (Error e = fileAll(point, s)) return e;
  bool fits = true;
  return appendMessage<packed::TextForm>(point, s.entries, out, fits);
}

Error appendPackedPoint(const Point& point, std::string& out, bool& packed) {
  Scratch& s = scratch();
  if (Error e = fileAll(point, s)) return e;
  packed = true;
  if (Error e = appendMessage<packed::PackedForm>(point, s.entries, out, packed); e || packed) {
    return e;
  }
  bool fits = true;
  return appendMessage<packed::TextForm>(point, s.entries, out, fits);
}

Error MqttDataSink::write(const Point& point, bool* refused) {
  thread_local std::string message;
  thread_local std::string topic;
  Error e = encodePoint(point, message);
  if (refused) *refused = static_cast<bool>(e);
  if (e) return e;
  if (!mqtt_) return Error(ErrorCode::NotConnected, "Not Connected");
  // Through a batch of one, so that a point goes at the data QoS.
  thread_local PublishBatch batch;
  batch.reset(mqtt_->batchQos());
  topic.assign(kDataTopicPrefix).append(point.Uid);
  batch.begin(topic).append(message);
  if (Error err = batch.end()) return err;
  Error err;
  (void)mqtt_->publishBatch(batch, err);
  return batch.done(0) ? Error() : err;
}

Error AmqpDataSink::write(const Point& point, bool* refused) {
  thread_local std::string message;
  thread_local std::string key;
  Error e = encodePoint(point, message);
  if (refused) *refused = static_cast<bool>(e);
  if (e) return e;
  if (!rabbit_) return Error(ErrorCode::NotConnected, "amqp: no connection");
  key.assign(kDataRoutingPrefix).append(point.Uid);
  return rabbit_->publish("data", key, message);
}

std::unique_ptr<DataSink> newDataSink(std::string_view dataAction, MqttClient* mqtt,
                                      AmqpConnection* rabbit) {
  if (dataAction == "rabbit") return std::make_unique<AmqpDataSink>(rabbit);
  return std::make_unique<MqttDataSink>(mqtt);
}

Error writePoints(const Point& point, std::string_view dataAction, MqttClient* mqtt,
                  AmqpConnection* rabbit, bool* refused) {
  if (dataAction == "rabbit") return AmqpDataSink(rabbit).write(point, refused);
  return MqttDataSink(mqtt).write(point, refused);
}

}  // namespace sdk
