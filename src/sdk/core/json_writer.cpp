// The host's JSON writer. Its output is compared byte for byte by the
// platform, so every layout decision here is deliberate: see the float
// layout and the string escapes below.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/json.h"
#include "sdk/core/utf8.h"

namespace sdk::json {
namespace {

// Lays out the shortest exponent form "-d.ddde+XX" as plain decimal: the
// significant digits, then zeros up to the point, or "0." and zeros before
// them; no trailing zeros after a point, no point when whole.
void appendPlain(std::string& out, std::string_view sci) {
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (digits == "0") {
    out += '0';
    return;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
}

// Magnitudes in [1e-6, 1e21) are written in plain decimal, all others in
// exponent form, both with the shortest digits that read back as the same
// value. The digits always come from the shortest exponent form: the plain
// form of std::to_chars spells out every digit of the binary value for
// magnitudes past 2^53 (1e20f would be 100000002004087734272, not
// 100000002004087730000).
template <class F>
Error appendFloat(std::string& out, F f, F low, F high) {
  if (std::isnan(f)) return Error("json: unsupported value: NaN");
  if (std::isinf(f))
    return Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Shortest exponent form: up to 17 digits, a point, "e", sign, 3 digits.
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) return Error("json: unsupported value: " + std::to_string(f));
  F mag = std::fabs(f);
  if (mag != 0 && (mag < low || mag >= high)) {
    out.append(buf, end);  // already the wanted layout: 1e-07, 2.5e-08, 1e+21
    return {};
  }
  appendPlain(out, std::string_view(buf, static_cast<std::size_t>(end - buf)));
  return {};
}

constexpr char kHex[] = "0123456789abcdef";

bool needsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

Error appendList(std::string& out, const List& l) {
  out += '[';
  bool first = true;
  for (const auto& item : l) {
    if (!first) out += ',';
    first = false;
    if (auto err = append(out, item)) return err;
  }
  out += ']';
  return {};
}

Error appendMap(std::string& out, const Map& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : m) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (auto err = append(out, item)) return err;
  }
  out += '}';
  return {};
}

}  // namespace

Error appendFloat64(std::string& out, double d) {
  return appendFloat<double>(out, d, 1e-6, 1e21);
}

Error appendFloat32(std::string& out, float f) {
  // Compared at 32-bit precision, so the float nearest 1e-6 counts as 1e-6.
  return appendFloat<float>(out, f, 1e-6f, 1e21f);
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      appendEscapedAscii(out, c);
      start = ++i;
      continue;
    }
    std::size_t n = utf8::sequenceLength(s, i);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

Error append(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return {};
    case Kind::Bool:
      out += v.asBool() ? "true" : "false";
      return {};
    case Kind::Float32:
      return appendFloat32(out, v.asFloat32());
    case Kind::Float64:
      return appendFloat64(out, v.asFloat64());
    case Kind::String:
      appendString(out, v.asString());
      return {};
    case Kind::List:
      return appendList(out, v.asList());
    case Kind::Map:
      return appendMap(out, v.asMap());
    case Kind::Record:
      // An absent record is written as null, never dereferenced.
      if (!v.recordPtr()) {
        out += "null";
        return {};
      }
      return v.asRecord().appendJson(out);
    default:
      if (v.isSigned()) {
        appendInt(out, v.asInt());
      } else {
        appendUint(out, v.asUint());
      }
      return {};
  }
}

Result<std::string> write(const Value& v) {
  Result<std::string> r;
  r.err = append(r.value, v);
  if (r.err) r.value.clear();
  return r;
}

}  // namespace sdk::json
