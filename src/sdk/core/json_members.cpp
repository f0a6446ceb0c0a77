// Readers that keep text instead of a tree: the canonical re-encoding of a
// value and the member walk of an object. A peer's message of many small
// values would cost some fifty bytes a value as a tree; here it costs its
// canonical text and a few bytes a member.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/json.h"
#include "sdk/core/json_events.h"

namespace sdk::json {
namespace {

// The canonical text of one value, built from its events. Arrays are
// written as they come. An object's members are written as raw key bytes
// and canonical value text, indexed by offset, and rewritten in key order
// when the object closes; a repeated key keeps its last value, as in a tree.
class CanonicalText {
 public:
  // `inputSize`: the size of the whole text being read.
  explicit CanonicalText(std::size_t inputSize) : hint_(inputSize) {}

  bool scalar(const Value& v) {
    beginValue();
    ensure(v.kind() == Kind::String ? v.asString().size() + 2 : 32);
    switch (v.kind()) {
      case Kind::Bool:
        out_ += v.asBool() ? "true" : "false";
        return true;
      case Kind::Float64:
        return !appendFloat64(out_, v.asFloat64());
      case Kind::String:
        appendString(out_, v.asString());
        return true;
      default:
        out_ += "null";
        return true;
    }
  }

  void open(bool isMap) {
    beginValue();
    ensure(1);
    levels_.push_back(Level{isMap, out_.size(), entries_.size(), true});
    if (!isMap) out_ += '[';
  }

  bool key(std::string_view k) {
    if (out_.size() + k.size() > kMaxOffset) return false;
    auto keyAt = static_cast<std::uint32_t>(out_.size());
    ensure(k.size());
    out_ += k;
    entries_.push_back(Entry{keyAt, static_cast<std::uint32_t>(out_.size())});
    return true;
  }

  void close() {
    Level lv = levels_.back();
    levels_.pop_back();
    if (lv.isMap) {
      closeObject(lv);
    } else {
      ensure(1);
      out_ += ']';
    }
  }

  // The text so far (whole once every opened value is closed).
  std::string take() {
    levels_.clear();
    entries_.clear();
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kJumpFrom = std::size_t{64} * 1024;

  // Room for `more` bytes. Past 64 KiB the text jumps straight to the size
  // of the whole input, which holds it in all but rare cases (escapes,
  // long number forms): growing by doubling holds the old and the new copy
  // at once, twice the text at the worst moment. Small values never
  // reserve that much.
  void ensure(std::size_t more) {
    std::size_t want = out_.size() + more;
    if (want <= out_.capacity() || want < kJumpFrom || hint_ <= want) return;
    out_.reserve(hint_);
  }

  struct Level {
    bool isMap;
    std::size_t start;       // where the value's text begins in out_
    std::size_t firstEntry;  // its first member in entries_
    bool empty;              // no element written yet (arrays)
  };
  struct Entry {
    std::uint32_t keyAt;    // raw key bytes from here...
    std::uint32_t valueAt;  // ...to here, then the value's text up to the next entry
  };

  void beginValue() {
    if (levels_.empty() || levels_.back().isMap) return;
    if (!levels_.back().empty) out_ += ',';
    levels_.back().empty = false;
  }

  void closeObject(const Level& lv) {
    std::size_t n = entries_.size() - lv.firstEntry;
    const Entry* e = entries_.data() + lv.firstEntry;
    std::string_view all(out_);
    auto keyOf = [&](std::uint32_t i) { return all.substr(e[i].keyAt, e[i].valueAt - e[i].keyAt); };
    auto valueOf = [&](std::uint32_t i) {
      std::size_t end = i + 1 < n ? e[i + 1].keyAt : all.size();
      return all.substr(e[i].valueAt, end - e[i].valueAt);
    };
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return keyOf(a) < keyOf(b); });
    // Equal keys sit together in document order: the last one counts.
    auto kept = [&](std::size_t k) { return k + 1 == n || keyOf(order[k]) != keyOf(order[k + 1]); };
    // The object is written once into a string of its exact size, so that a
    // large one costs no growing copies on top of the text it came from.
    std::size_t size = 2;
    std::string scratch;
    for (std::size_t k = 0; k < n; ++k) {
      if (!kept(k)) continue;
      scratch.clear();
      appendString(scratch, keyOf(order[k]));
      size += (size > 2 ? 1 : 0) + scratch.size() + 1 + valueOf(order[k]).size();
    }
    std::string().swap(scratch);
    std::string obj;
    obj.reserve(size);
    obj += '{';
    for (std::size_t k = 0; k < n; ++k) {
      if (!kept(k)) continue;
      if (obj.size() > 1) obj += ',';
      appendString(obj, keyOf(order[k]));
      obj += ':';
      obj += valueOf(order[k]);
    }
    obj += '}';
    std::vector<std::uint32_t>().swap(order);
    entries_.resize(lv.firstEntry);
    if (lv.start == 0) {
      out_.swap(obj);
    } else {
      out_.resize(lv.start);
      ensure(obj.size());
      out_ += obj;
    }
  }

  std::size_t hint_;
  std::string out_;
  std::vector<Level> levels_;
  std::vector<Entry> entries_;
};

class CanonicalEvents : public detail::Events {
 public:
  explicit CanonicalEvents(std::size_t inputSize) : text_(inputSize) {}
  std::string take() { return text_.take(); }
  Error failure() const override { return Error(ErrorCode::TooLarge, "json: text too large"); }
  bool scalar(Value v) override { return text_.scalar(v); }
  bool open(bool isMap) override {
    text_.open(isMap);
    return true;
  }
  bool key(std::string k) override { return text_.key(k); }
  bool close() override {
    text_.close();
    return true;
  }

 private:
  CanonicalText text_;
};

// Splits an object into members; nested values are passed to a canonical
// text only when their member's text is wanted.
class MemberEvents : public detail::Events {
 public:
  MemberEvents(std::size_t inputSize, const std::function<bool(std::string_view)>& wantJson,
               const std::function<void(Member&&)>& sink)
      : wantJson_(wantJson), sink_(sink), text_(inputSize) {}

  Kind kind() const { return kind_; }
  Error failure() const override { return Error(ErrorCode::TooLarge, "json: text too large"); }

  bool scalar(Value v) override {
    if (depth_ == 0) {
      kind_ = v.kind();
      return true;
    }
    if (capturing_ && !text_.scalar(v)) return false;
    if (depth_ == 1 && kind_ == Kind::Map) {
      member_.kind = v.kind();
      if (v.kind() == Kind::String) member_.string = v.asString();
      deliver();
    }
    return true;
  }

  bool open(bool isMap) override {
    if (depth_ == 0) {
      kind_ = isMap ? Kind::Map : Kind::List;
    } else {
      if (depth_ == 1 && kind_ == Kind::Map) member_.kind = isMap ? Kind::Map : Kind::List;
      if (capturing_) text_.open(isMap);
    }
    ++depth_;
    return true;
  }

  bool key(std::string k) override {
    if (depth_ == 1) {
      member_ = Member{std::move(k), Kind::Null, {}, {}};
      capturing_ = wantJson_ && wantJson_(member_.key);
      return true;
    }
    return !capturing_ || text_.key(k);
  }

  bool close() override {
    --depth_;
    if (depth_ == 0) return true;
    if (capturing_) text_.close();
    if (depth_ == 1 && kind_ == Kind::Map) deliver();
    return true;
  }

 private:
  void deliver() {
    if (capturing_) member_.json = text_.take();
    capturing_ = false;
    sink_(std::move(member_));
    member_ = Member{};
  }

  const std::function<bool(std::string_view)>& wantJson_;
  const std::function<void(Member&&)>& sink_;
  std::size_t depth_ = 0;
  Kind kind_ = Kind::Null;
  bool capturing_ = false;
  Member member_;
  CanonicalText text_;
};

}  // namespace

Result<std::string> canonical(std::string_view text, bool allowTrailing) {
  CanonicalEvents events(text.size());
  if (Error e = detail::read(text, allowTrailing, events)) return {{}, std::move(e)};
  return {events.take(), {}};
}

Result<Kind> readMembers(std::string_view text, bool allowTrailing,
                         const std::function<bool(std::string_view key)>& wantJson,
                         const std::function<void(Member&&)>& sink) {
  MemberEvents events(text.size(), wantJson, sink);
  if (Error e = detail::read(text, allowTrailing, events)) return {Kind::Null, std::move(e)};
  return {events.kind(), {}};
}

}  // namespace sdk::json
