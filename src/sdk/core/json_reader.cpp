// The host's JSON reader: nlohmann's SAX parser feeding a value tree
// directly, so no intermediate document is built and nesting never recurses
// on the parse path.

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/json.h"
#include "sdk/core/utf8.h"

namespace sdk::json {
namespace {

using nlohmann::json;

constexpr const char* kDepthError = "json: exceeded max depth";

// The library's text without its "[json.exception.parse_error.101] " tag.
std::string libraryMessage(const std::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return "json: " + std::string(what);
}

class TreeBuilder : public nlohmann::json_sax<json> {
 public:
  explicit TreeBuilder(std::vector<std::size_t> negativeZeros)
      : negativeZeros_(std::move(negativeZeros)) {}

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value::makeBool(b)); }
  bool number_integer(number_integer_t v) override {
    double d = static_cast<double>(v);
    if (v == 0 && isNegativeZero()) d = -0.0;
    return number(d);
  }
  bool number_unsigned(number_unsigned_t v) override {
    double d = static_cast<double>(v);
    if (v == 0 && isNegativeZero()) d = -0.0;
    return number(d);
  }
  bool number_float(number_float_t v, const string_t& text) override {
    if (!std::isfinite(v)) return fail("json: number " + text + " out of range");
    return number(v);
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
    return fail(libraryMessage(ex));
  }

 private:
  struct Frame {
    bool isMap;
    List list;
    Map map;
    std::string key;
  };

  // Every number event counts, so the index matches the token scan.
  bool isNegativeZero() const {
    return std::binary_search(negativeZeros_.begin(), negativeZeros_.end(), numbers_);
  }
  bool number(double d) {
    ++numbers_;
    return put(Value::makeFloat64(d));
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool open(bool isMap) {
    if (stack_.size() >= kMaxDepth) return fail(kDepthError);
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
  std::vector<std::size_t> negativeZeros_;
  std::size_t numbers_ = 0;
  Value root_;
  std::string error_;
};

// Bytes that are not valid UTF-8 inside strings read as U+FFFD each, as
// the writer writes them; nlohmann would refuse the whole text instead.
// Outside strings such a byte stays a syntax error either way.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::sequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// nlohmann reads the integer -0 as 0. To keep negative zero, find which
// number tokens, counted in document order, are exactly "-0".
std::vector<std::size_t> negativeZeroTokens(std::string_view s) {
  std::vector<std::size_t> found;
  if (s.find("-0") == std::string_view::npos) return found;
  std::size_t index = 0;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // The number is the integer -0 when nothing of a fraction or an
      // exponent follows "-0"; what else follows is the parser's affair.
      constexpr std::string_view kNumberChars = "+-.0123456789eE";
      if (s.substr(i, 2) == "-0" &&
          (i + 2 == s.size() || kNumberChars.substr(2).find(s[i + 2]) == std::string_view::npos)) {
        found.push_back(index);
      }
      while (i < s.size() && kNumberChars.find(s[i]) != std::string_view::npos) ++i;
      ++index;
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace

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
        if (++depth > kMaxDepth) return Error(kDepthError);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<Value> parse(std::string_view text, bool allowTrailing) {
  std::string repaired;
  if (!validUtf8(text)) {
    repaired = replaceInvalidUtf8(text);
    text = repaired;
  }
  TreeBuilder builder(negativeZeroTokens(text));
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         !allowTrailing);
  } catch (const std::exception& ex) {
    // The SAX path reports through parse_error; this only guards the edge.
    return {Value(), Error(libraryMessage(ex))};
  }
  if (!ok) {
    std::string msg = builder.error().empty() ? "json: invalid input" : builder.error();
    return {Value(), Error(std::move(msg))};
  }
  return {builder.take(), {}};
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

Error cannotUnmarshal(Kind k, std::string_view target) {
  std::string text = "json: cannot unmarshal ";
  text.append(kindWord(k)).append(" into ").append(target);
  return Error(std::move(text));
}

}  // namespace sdk::json
