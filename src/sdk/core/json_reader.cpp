// The host's JSON reader: nlohmann's SAX parser feeding a value tree
// directly, so no intermediate document is built and nesting never recurses
// on the parse path.

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/json.h"

namespace sdk::json {
namespace {

using nlohmann::json;

// Deeper documents are refused: freeing or writing such a tree would
// recurse as deep as it nests.
constexpr std::size_t kMaxDepth = 10000;

class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value::makeBool(b)); }
  bool number_integer(number_integer_t v) override {
    return put(Value::makeFloat64(static_cast<double>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return put(Value::makeFloat64(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    if (!std::isfinite(v)) return fail("json: number " + text + " out of range");
    return put(Value::makeFloat64(v));
  }
  bool string(string_t& s) override { return put(Value::makeString(std::move(s))); }
  bool binary(binary_t&) override { return fail("json: unexpected binary value"); }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

 private:
  struct Frame {
    bool isMap;
    List list;
    Map map;
    std::string key;
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool open(bool isMap) {
    if (stack_.size() >= kMaxDepth) return fail("json: exceeded max depth");
    stack_.push_back(Frame{isMap, {}, {}, {}});
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(f.isMap ? Value::makeMap(std::move(f.map)) : Value::makeList(std::move(f.list)));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.isMap) {
      // A repeated key keeps the last value.
      f.map.insert_or_assign(std::move(f.key), std::move(v));
      f.key.clear();
    } else {
      f.list.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value root_;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text, bool allowTrailing) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         !allowTrailing);
  } catch (const std::exception& ex) {
    // The SAX path reports through parse_error; this only guards the edge.
    return {Value(), Error(std::string("json: ") + ex.what())};
  }
  if (!ok) {
    std::string msg = builder.error().empty() ? "json: invalid input" : builder.error();
    return {Value(), Error(std::move(msg))};
  }
  return {builder.take(), {}};
}

}  // namespace sdk::json
