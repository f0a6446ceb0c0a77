// nlohmann's SAX parser behind the readers' four events. Nothing is built
// here and nesting never recurses, so a reader costs what it keeps.

#include "sdk/core/json_events.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "sdk/core/utf8.h"

namespace sdk::json::detail {
namespace {

using nlohmann::json;

// The library's text without its "[json.exception.parse_error.101] " tag.
std::string libraryMessage(const std::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with("[json.exception.")) {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return "json: " + std::string(what);
}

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

// nlohmann reads the integer -0 as 0. The parser's number events come in
// document order, one per number token, so a cursor that walks the text
// alongside finds the token of each event without keeping a list.
class NumberTokens {
 public:
  explicit NumberTokens(std::string_view s) : s_(s) {}

  // Moves to the next number token; true when it is exactly the integer
  // -0 (nothing of a fraction or an exponent follows; what else follows is
  // the parser's affair).
  bool nextIsNegativeZero() {
    constexpr std::string_view kNumberChars = "+-.0123456789eE";
    while (i_ < s_.size() && s_[i_] != '-' && (s_[i_] < '0' || s_[i_] > '9')) {
      if (s_[i_] == '"') {
        for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
          if (s_[i_] == '\\') ++i_;
        }
      }
      ++i_;
    }
    std::size_t start = i_;
    bool negativeZero = s_.substr(start, 2) == "-0" &&
                        (start + 2 >= s_.size() ||
                         kNumberChars.substr(2).find(s_[start + 2]) == std::string_view::npos);
    while (i_ < s_.size() && kNumberChars.find(s_[i_]) != std::string_view::npos) ++i_;
    return negativeZero;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

class Adapter : public nlohmann::json_sax<json> {
 public:
  Adapter(std::string_view text, Events& events) : numbers_(text), events_(events) {}

  const Error& error() const { return error_; }

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value::makeBool(b)); }
  bool number_integer(number_integer_t v) override {
    bool negativeZero = numbers_.nextIsNegativeZero();
    return put(Value::makeFloat64(v == 0 && negativeZero ? -0.0 : static_cast<double>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    bool negativeZero = numbers_.nextIsNegativeZero();
    return put(Value::makeFloat64(v == 0 && negativeZero ? -0.0 : static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    numbers_.nextIsNegativeZero();
    if (!std::isfinite(v)) return fail(Error("json: number " + text + " out of range"));
    return put(Value::makeFloat64(v));
  }
  bool string(string_t& s) override { return put(Value::makeString(std::move(s))); }
  bool binary(binary_t&) override { return fail(Error("json: unexpected binary value")); }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override { return check(events_.key(std::move(k))); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(Error(libraryMessage(ex)));
  }

 private:
  bool fail(Error e) {
    if (error_.text().empty()) error_ = std::move(e);
    return false;
  }
  bool check(bool ok) {
    if (ok) return true;
    Error why = events_.failure();
    return fail(why.text().empty() ? Error("json: invalid input") : std::move(why));
  }
  bool put(Value v) { return check(events_.scalar(std::move(v))); }
  bool open(bool isMap) {
    if (depth_ >= kMaxDepth) return fail(Error(ErrorCode::TooDeep, kDepthError));
    ++depth_;
    return check(events_.open(isMap));
  }
  bool close() {
    --depth_;
    return check(events_.close());
  }

  NumberTokens numbers_;
  Events& events_;
  std::size_t depth_ = 0;
  Error error_;
};

}  // namespace

Error read(std::string_view text, bool allowTrailing, Events& events) {
  std::string repaired;
  if (!validUtf8(text)) {
    repaired = replaceInvalidUtf8(text);
    text = repaired;
  }
  Adapter adapter(text, events);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &adapter, json::input_format_t::json,
                         !allowTrailing);
  } catch (const std::exception& ex) {
    // The SAX path reports through parse_error; this only guards the edge.
    return Error(libraryMessage(ex));
  }
  if (ok) return {};
  return adapter.error().text().empty() ? Error("json: invalid input") : adapter.error();
}

}  // namespace sdk::json::detail
