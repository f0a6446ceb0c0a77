// Value conversion: the raw measurement turned into the platform's value by
// the settings found in the tag's JSON form.

#include "sdk/publish/convert.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "sdk/core/json.h"
#include "sdk/os/number.h"

namespace sdk {
namespace {

const Map& emptyMap() {
  static const Map empty;
  return empty;
}

// Beyond this many decimals the correctly rounded text of any double is the
// double itself (the smallest subnormal has 1074 of them), so larger counts
// change nothing and are not printed.
constexpr std::int64_t kMaxUsefulDecimals = 1100;

// A range setting or multiplier: a JSON number, or a text holding one.
bool numberSetting(const Value& v, double& out) {
  if (v.isNumeric()) {
    out = v.toDouble();
    return true;
  }
  if (v.kind() == Kind::String) return parseFloatText(v.asString(), out);
  return false;
}

struct Range {
  double minValue = 0, maxValue = 0, minRaw = 0, maxRaw = 0;
  bool hasMinValue = false, hasMaxValue = false, hasMinRaw = false, hasMaxRaw = false;
};

// convertValue: files one range setting when it is usable.
void convertValue(const Map& tagValueMap, std::string_view key, double& slot, bool& present) {
  auto it = tagValueMap.find(key);
  if (it == tagValueMap.end()) return;
  double d;
  if (numberSetting(it->second, d)) {
    slot = d;
    present = true;
  }
}

Range readRange(const Value* tagValue) {
  Range r;
  if (!tagValue || tagValue->kind() != Kind::Map) return r;
  const Map& m = tagValue->asMap();
  convertValue(m, "minValue", r.minValue, r.hasMinValue);
  convertValue(m, "maxValue", r.maxValue, r.hasMaxValue);
  convertValue(m, "minRaw", r.minRaw, r.hasMinRaw);
  convertValue(m, "maxRaw", r.maxRaw, r.hasMaxRaw);
  return r;
}

double clampAndScale(const Range& r, double value) {
  if (r.hasMinRaw && value < r.minRaw) value = r.minRaw;
  if (r.hasMaxRaw && value > r.maxRaw) value = r.maxRaw;
  bool all = r.hasMinValue && r.hasMaxValue && r.hasMinRaw && r.hasMaxRaw;
  if (all && r.minRaw != r.maxRaw) {
    // Each step rounded to double on its own, in exactly this order (the
    // build targets SSE2 without FMA, so nothing is fused or widened).
    double offset = value - r.minRaw;
    double span = r.maxRaw - r.minRaw;
    double quotient = offset / span;
    double range = r.maxValue - r.minValue;
    double product = quotient * range;
    value = product + r.minValue;
  }
  return value;
}

// The decimal count of "fixed", when it gives one.
std::optional<std::int64_t> fixedCount(const Value& v) {
  if (v.isNumeric()) {
    double d = std::trunc(v.toDouble());
    if (std::isnan(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return {};
    auto n = static_cast<std::int64_t>(d);
    if (n < 0) return {};
    return n;
  }
  if (v.kind() != Kind::String) return {};
  std::int64_t n = 0;
  for (char c : v.asString()) {
    if (c < '0' || c > '9') return {};
    // A count past the useful decimals gives the same result however large.
    if (n <= kMaxUsefulDecimals) n = n * 10 + (c - '0');
  }
  return n;
}

// Fixed-point text with n decimals, correctly rounded from the exact binary
// value (glibc's printf is exact; ties go to even), read back.
double roundFixed(double value, std::int64_t n) {
  if (!std::isfinite(value) || n > kMaxUsefulDecimals) return value;
  char buf[1500];  // 309 integer digits, the point, 1100 decimals, sign
  int len = std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(n), value);
  if (len <= 0 || static_cast<std::size_t>(len) >= sizeof buf) return value;
  return std::strtod(buf, nullptr);
}

double applyFixed(const Value* fixed, double value) {
  if (!fixed) return value;
  std::optional<std::int64_t> n = fixedCount(*fixed);
  return n ? roundFixed(value, *n) : value;
}

double applyMod(const Value* mod, double value) {
  double m;
  return mod && numberSetting(*mod, m) ? value * m : value;
}

const Value* member(const Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool parseFloatText(std::string_view s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return false;
  // strtod would also take "nan(chars)"; only the plain words count.
  if (s.find('(') != std::string_view::npos) return false;
  char small[64];
  std::string large;
  const char* p;
  if (s.size() < sizeof small) {
    std::memcpy(small, s.data(), s.size());
    small[s.size()] = '\0';
    p = small;
  } else {
    large.assign(s);
    p = large.c_str();
  }
  char* end = nullptr;
  errno = 0;
  double d = os::strtodC(p, &end);
  if (end != p + s.size()) return false;               // trailing text, blanks or a NUL inside
  if (errno == ERANGE && std::isinf(d)) return false;  // beyond the double range
  out = d;
  return true;
}

Error tagObject(const Value& tagTemp, Value& holder, const Map*& out) {
  out = &emptyMap();
  if (tagTemp.kind() == Kind::Record) {
    if (const Map* m = tagTemp.asRecord().jsonObject()) {
      out = m;
      return {};
    }
  }
  thread_local std::string text;
  text.clear();
  if (Error e = json::append(text, tagTemp)) return e;
  Result<Value> parsed = json::parse(text);
  if (parsed.err) return parsed.err;
  switch (parsed.value.kind()) {
    case Kind::Null:
      return {};
    case Kind::Map:
      holder = std::move(parsed.value);
      out = &holder.asMap();
      return {};
    default:
      return json::cannotUnmarshal(parsed.value.kind(), "an object");
  }
}

TagKeys scanTag(const Map& tag) {
  TagKeys k;
  if (tag.size() > 16) {
    k.id = member(tag, "id");
    k.tagValue = member(tag, "tagValue");
    k.fixed = member(tag, "fixed");
    k.mod = member(tag, "mod");
    return k;
  }
  for (const auto& [key, value] : tag) {
    switch (key.size()) {
      case 2:
        if (key == "id") k.id = &value;
        break;
      case 3:
        if (key == "mod") k.mod = &value;
        break;
      case 5:
        if (key == "fixed") k.fixed = &value;
        break;
      case 8:
        if (key == "tagValue") k.tagValue = &value;
        break;
      default:
        break;
    }
  }
  return k;
}

double convertNumber(const TagKeys& tag, double value) {
  if (!tag.hasSettings()) return value;
  value = clampAndScale(readRange(tag.tagValue), value);
  value = applyFixed(tag.fixed, value);
  return applyMod(tag.mod, value);
}

double convertNumber(const Map& tag, double value) {
  return convertNumber(scanTag(tag), value);
}

Converted ConvertValue(const Value& tagTemp, const Value& raw) {
  Converted c;
  Value holder;
  const Map* tag = nullptr;
  if (Error e = tagObject(tagTemp, holder, tag)) {
    c.val = raw;
    c.err = std::move(e);
    return c;
  }
  c.tag = *tag;
  c.val = raw.isNumeric() ? Value::makeFloat64(convertNumber(*tag, raw.toDouble())) : raw;
  return c;
}

}  // namespace sdk
