// The host's JSON writer. Its output is compared byte for byte by the
// platform, so every layout decision here is deliberate: see the float
// layout and the string escapes below.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sdk/core/float_digits.h"
#include "sdk/core/json.h"
#include "sdk/core/utf8.h"

namespace sdk::json {
namespace {

// Lays out shortest digits, the first of them at 10^exp, as plain decimal:
// the digits, then zeros up to the point, or "0." and zeros before them; no
// trailing zeros after a point, no point when whole. Only used for
// magnitudes in [1e-6, 1e21), so the text fits a small stack buffer.
void appendPlainDigits(std::string& out, bool negative, const char* digits, int n, int exp) {
  char text[48];  // "-0.00000" and 17 digits, or 21 digits and a sign
  char* t = text;
  if (negative) *t++ = '-';
  if (n == 1 && digits[0] == '0') {
    *t++ = '0';
  } else if (exp < 0) {
    *t++ = '0';
    *t++ = '.';
    t = std::fill_n(t, -exp - 1, '0');
    t = std::copy_n(digits, n, t);
  } else if (exp >= n - 1) {
    t = std::copy_n(digits, n, t);
    t = std::fill_n(t, exp - (n - 1), '0');
  } else {
    t = std::copy_n(digits, exp + 1, t);
    *t++ = '.';
    t = std::copy(digits + exp + 1, digits + n, t);
  }
  out.append(text, static_cast<std::size_t>(t - text));
}

// The shortest exponent form "-d.ddde+XX" laid out as plain decimal.
void appendPlain(std::string& out, std::string_view sci) {
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  char digits[24];
  int n = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  std::string_view expText = sci.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  appendPlainDigits(out, negative, digits, n, exp);
}

// A widened float in [2^-19, 2^24), whole or not (most samples): its digits
// straight from its bits and laid out around them where they were written
// (the same layout as appendPlainDigits); false for other values.
bool appendWidenedFloat(std::string& out, double d) {
  ShortestDigits sd;
  if (!widenedFloatDigits(d, sd)) return false;
  // Up to 8 bytes before the digits ("-0.00000", the range starting near
  // 2e-6) and 7 zeros after them (whole numbers below 2^24); room for 11
  // and 8.
  char buf[48];
  char* digitsEnd = buf + 36;
  char* p = writeDigitsBefore(sd.digits, digitsEnd);
  const auto n = static_cast<int>(digitsEnd - p);
  const int exp = sd.exponent + n - 1;
  char* end = digitsEnd;
  // Eight zeros written whatever the count: one store, not a call.
  constexpr std::array<char, 8> kZeros = {'0', '0', '0', '0', '0', '0', '0', '0'};
  if (exp < 0) {
    std::memcpy(p - kZeros.size(), kZeros.data(), kZeros.size());
    p -= -exp - 1;
    *--p = '.';
    *--p = '0';
  } else if (exp >= n - 1) {
    std::memcpy(end, kZeros.data(), kZeros.size());
    end += exp - (n - 1);
  } else {
    std::memmove(p - 1, p, static_cast<std::size_t>(exp) + 1);
    --p;
    p[exp + 1] = '.';
  }
  if (std::signbit(d)) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
  return true;
}

// Below this magnitude every whole number of the type is exact and its
// neighbours are at most 1 apart, so its integer digits are its shortest
// round-trip digits. Past it they are not: the plain form of std::to_chars
// spells out every digit of the binary value (1e20f would be
// 100000002004087734272, not 100000002004087730000).
template <class F>
constexpr F kExactWholeLimit = F(9007199254740992.0);  // 2^53
template <>
constexpr float kExactWholeLimit<float> = 16777216.0f;  // 2^24

// Magnitudes in [1e-6, kExactWholeLimit) go straight to the shortest plain
// form: whole ones as integers, others through std::to_chars without a
// format, laid out again only when that chose the exponent form (1.5e-05
// is shorter than 0.000015).
template <class F>
void appendPlainShortest(std::string& out, F f) {
  char buf[48];
  const auto whole = static_cast<std::int64_t>(f);
  if (static_cast<F>(whole) == f && (whole != 0 || !std::signbit(f))) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, whole).ptr);
    return;
  }
  const char* end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (text.find('e') == std::string_view::npos) {
    out.append(text);
  } else {
    appendPlain(out, text);
  }
}

// Magnitudes in [1e-6, 1e21) are written in plain decimal, all others in
// exponent form, both with the shortest digits that read back as the same
// value. Past kExactWholeLimit the digits come from the shortest exponent
// form, never from the plain form of std::to_chars.
template <class F>
Error appendFloat(std::string& out, F f, F low, F high) {
  if (std::isnan(f)) return Error("json: unsupported value: NaN");
  if (std::isinf(f))
    return Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const F mag = std::fabs(f);
  if (mag < kExactWholeLimit<F> && (mag >= low || mag == 0)) {
    appendPlainShortest(out, f);
    return {};
  }
  // Shortest exponent form: up to 17 digits, a point, "e", sign, 3 digits.
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) return Error("json: unsupported value: " + std::to_string(f));
  if (mag < low || mag >= high) {
    out.append(buf, end);  // already the wanted layout: 1e-07, 2.5e-08, 1e+21
    return {};
  }
  appendPlain(out, std::string_view(buf, static_cast<std::size_t>(end - buf)));
  return {};
}

constexpr char kHex[] = "0123456789abcdef";

// One look-up per byte of a string: most bytes need nothing.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

bool needsEscape(unsigned char c) {
  return kNeedsEscape[c];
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
  if (appendWidenedFloat(out, d)) return {};  // before any other test: most samples
  return appendFloat<double>(out, d, 1e-6, 1e21);
}

Error appendFloat32(std::string& out, float f) {
  // Compared at 32-bit precision, so the float nearest 1e-6 counts as 1e-6.
  return appendFloat<float>(out, f, 1e-6f, 1e21f);
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  // The magnitude as unsigned: -2^63 has no signed opposite.
  const std::uint64_t mag =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char* p = writeDigitsBefore(mag, end);
  if (v < 0) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  const char* p = writeDigitsBefore(v, end);
  out.append(p, static_cast<std::size_t>(end - p));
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
