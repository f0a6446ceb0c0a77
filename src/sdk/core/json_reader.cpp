// The host's JSON reader: the shared events feeding a value tree directly,
// so no intermediate document is built and nesting never recurses on the
// parse path.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/json.h"
#include "sdk/core/json_events.h"

namespace sdk::json {
namespace {

// Open containers wait in stack_, innermost last. A finished value goes through put() into the
// container on top, or becomes root_ when none is open. For {"a":[1]} the list lands in the map's
// frame under "a", then the closed map becomes root_.
class TreeBuilder : public detail::Events {
 public:
  Value take() { return std::move(root_); }

  bool scalar(Value v) override { return put(std::move(v)); }
  bool open(bool isMap) override {
    stack_.push_back(Frame{isMap, {}, {}, {}});
    return true;
  }
  bool key(std::string k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool close() override {
    Frame f = std::move(stack_.back());
    // Popped before put(), so the finished container goes into its parent and not into itself.
    stack_.pop_back();
    return put(f.isMap ? Value::makeMap(std::move(f.map)) : Value::makeList(std::move(f.list)));
  }

 private:
  struct Frame {
    bool isMap;
    List list;
    Map map;
    std::string key;
  };

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.isMap) {
      // A repeated key keeps the last value.
      f.map.insert_or_assign(std::move(f.key), std::move(v));
      // A moved-from string holds an unspecified value; clearing leaves a known one until the next
      // key().
      f.key.clear();
    } else {
      f.list.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
};

}  // namespace

Result<Value> parse(std::string_view text, bool allowTrailing) {
  TreeBuilder builder;
  if (Error e = detail::read(text, allowTrailing, builder)) return {Value(), std::move(e)};
  return {builder.take(), {}};
}

// Counts brackets outside strings without parsing, so malformed text can pass: "[[]" ends at depth
// 1 and gives no error. Exactly kMaxDepth open brackets are accepted, one more is not.
Error checkDepth(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string; an escape hides the character after it.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return Error(ErrorCode::TooDeep, detail::kDepthError);
        break;
      case ']':
      case '}':
        // depth is unsigned, so a stray closer at zero must not decrement it: it would wrap round.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

std::string_view kindWord(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::String:
      return "string";
    case Kind::List:
      return "array";
    case Kind::Map:
      return "object";
    default:
      return "number";
  }
}

// A Kind::Map with target "int" gives "json: cannot unmarshal object into int".
Error cannotUnmarshal(Kind k, std::string_view target) {
  std::string text = "json: cannot unmarshal ";
  text.append(kindWord(k)).append(" into ").append(target);
  return Error(ErrorCode::Type, std::move(text));
}

}  // namespace sdk::json
