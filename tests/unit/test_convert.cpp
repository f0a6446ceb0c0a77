// Value conversion: the worked example, the listed edge cases, and the
// record fast path giving the same results as the JSON round trip.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/json.h"
#include "sdk/publish/convert.h"
#include "support/values.h"

namespace {

using sdk::Kind;
using sdk::Map;
using sdk::Value;

// The tables give numbers as Float64, the kind that parsed JSON numbers have too.
Value num(double d) {
  return Value::makeFloat64(d);
}
using sdtest::str;
Value obj(Map m) {
  return Value::makeMap(std::move(m));
}

// A record that keeps its parsed JSON form, like the station driver's tag.
class KeptTag : public sdk::Record {
 public:
  explicit KeptTag(const Value& form) : form_(form) {
    // Writing and parsing again gives the map the kinds that JSON yields, so an integer in the
    // form becomes Float64 here. The results' errors are not looked at, so a form has to be a map
    // that can be written as JSON.
    auto parsed = sdk::json::parse(sdk::json::write(form).value);
    map_ = parsed.value.asMap();
  }
  sdk::Error appendJson(std::string& out) const override { return sdk::json::append(out, form_); }
  // The pointer leads into this record and is good for as long as the record lives.
  const Map* jsonObject() const override { return &map_; }

 private:
  Value form_;
  Map map_;
};

// The same tag through the general path (a map value) and the record path.
std::vector<Value> bothForms(const Value& form) {
  // KeptTag needs a map, so a tag of another kind, such as the null tag, is tried in its plain
  // form alone.
  if (form.kind() != Kind::Map) return {form};
  return {form, Value::makeRecord(std::make_shared<KeptTag>(form))};
}

// Raw 3000 scales to 3000 / 4095 * 20 - 10 = 4.652, is rounded to 4.65 by fixed, and is then
// multiplied by mod: 2 gives 9.3. Rounding comes before mod, so the product may have more digits
// again. minValue is a text on purpose, as numeric texts are accepted too.
Value workedTag(Value mod) {
  return obj({{"id", str("t1")},
              {"tagValue", obj({{"minRaw", num(0)},
                                {"maxRaw", num(4095)},
                                {"minValue", str("-10")},
                                {"maxValue", num(10)}})},
              {"fixed", num(2)},
              {"mod", std::move(mod)}});
}

Value rangeTag(Map tagValue) {
  return obj({{"id", str("t")}, {"tagValue", obj(std::move(tagValue))}});
}
Value fixedTag(Value fixed) {
  return obj({{"id", str("t")}, {"fixed", std::move(fixed)}});
}

struct Case {
  const char* name;
  Value tag;
  Value raw;
  double want;
};

// Limits apply first, then scaling, rounding and mod. With minRaw 10 above maxRaw 0, raw 3 is
// raised to 10 and lowered to 0, which scales to 100; equal limits skip scaling. A numeric fixed
// is truncated, so 2.9 means 2 and -0.5 means 0, while the text "2.5" is ignored and an empty text
// means 0. Ties go to the even digit: 2.5 becomes 2. The double nearest 2.675 lies just below the
// tie and becomes 2.67. Settings that cannot be used leave the value as it is.
std::vector<Case> numericCases() {
  return {
      {"worked example", workedTag(str("2")), Value::makeUint16(3000), 9.3},
      {"worked example above maxRaw", workedTag(str("2")), Value::makeUint16(5000), 20},
      {"worked example below minRaw", workedTag(str("2")), Value::makeInt(-20), -20},
      {"worked example mod 3", workedTag(num(3)), Value::makeUint16(3000), 13.950000000000001},
      {"float32 widened", obj({{"id", str("t")}}), Value::makeFloat32(0.1f), 0.10000000149011612},
      {"int64 to nearest", obj({}), Value::makeInt64((std::int64_t{1} << 53) + 1),
       9007199254740992.0},
      {"uint64 above 2^63", obj({}), Value::makeUint64(std::numeric_limits<std::uint64_t>::max()),
       18446744073709551616.0},
      {"uintptr", obj({}), Value::makeUintptr(7), 7},
      {"int8", obj({}), Value::makeInt8(-3), -3},
      {"only minRaw, below", rangeTag({{"minRaw", num(0)}}), Value::makeInt(-5), 0},
      {"only minRaw, above", rangeTag({{"minRaw", num(0)}}), Value::makeInt(7), 7},
      {"minRaw equals maxRaw",
       rangeTag(
           {{"minRaw", num(5)}, {"maxRaw", num(5)}, {"minValue", num(0)}, {"maxValue", num(100)}}),
       Value::makeInt(42), 5},
      {"minRaw above maxRaw",
       rangeTag(
           {{"minRaw", num(10)}, {"maxRaw", num(0)}, {"minValue", num(0)}, {"maxValue", num(100)}}),
       Value::makeInt(3), 100},
      {"backwards scaling",
       rangeTag(
           {{"minRaw", num(0)}, {"maxRaw", num(10)}, {"minValue", num(100)}, {"maxValue", num(0)}}),
       Value::makeInt(0), 100},
      {"tagValue a string", obj({{"tagValue", str("minRaw")}}), Value::makeInt(-5), -5},
      {"tagValue a list", obj({{"tagValue", Value::makeList({num(1)})}}), Value::makeInt(-5), -5},
      {"maxRaw as text", rangeTag({{"maxRaw", str("4095")}}), Value::makeInt(5000), 4095},
      {"maxRaw as true", rangeTag({{"maxRaw", Value::makeBool(true)}}), Value::makeInt(5000), 5000},
      {"maxRaw hexadecimal", rangeTag({{"maxRaw", str("0x10")}}), Value::makeInt(50), 16},
      {"maxRaw with a blank", rangeTag({{"maxRaw", str(" 10")}}), Value::makeInt(50), 50},
      {"maxRaw beyond double", rangeTag({{"maxRaw", str("1e400")}}), Value::makeInt(50), 50},
      {"fixed 2.9", fixedTag(num(2.9)), num(1.23456), 1.23},
      {"fixed -0.5", fixedTag(num(-0.5)), num(3.5), 4},
      {"fixed -1", fixedTag(num(-1)), num(1.23456), 1.23456},
      {"fixed text 2.5", fixedTag(str("2.5")), num(1.23456), 1.23456},
      {"fixed text x", fixedTag(str("x")), num(1.23456), 1.23456},
      {"fixed empty text", fixedTag(str("")), num(2.7), 3},
      {"fixed text with zeros", fixedTag(str("002")), num(1.23456), 1.23},
      {"fixed a bool", fixedTag(Value::makeBool(true)), num(1.23456), 1.23456},
      {"half even 2.5", fixedTag(num(0)), num(2.5), 2},
      {"half even 0.125", fixedTag(num(2)), num(0.125), 0.12},
      {"below the tie 2.675", fixedTag(num(2)), num(2.675), 2.67},
      {"huge fixed number", fixedTag(num(1e300)), num(0.1), 0.1},
      {"huge fixed in range", fixedTag(num(9.2e18)), num(0.1), 0.1},
      {"huge fixed text", fixedTag(str("99999999999999999999999999")), num(0.1), 0.1},
      {"fixed keeps the smallest subnormal", fixedTag(num(1074)), num(4.9406564584124654e-324),
       4.9406564584124654e-324},
      {"mod unparsable", obj({{"fixed", num(1)}, {"mod", str("abc")}}), num(1.26), 1.3},
      {"mod a bool", obj({{"mod", Value::makeBool(true)}}), num(2), 2},
      {"mod huge", obj({{"mod", num(1e308)}}), num(10), std::numeric_limits<double>::infinity()},
      {"null tag", Value(), Value::makeInt(3), 3},
  };
}

TEST(ConvertValue, NumericTable) {
  for (const Case& c : numericCases()) {
    for (const Value& tag : bothForms(c.tag)) {
      sdk::Converted r = sdk::ConvertValue(tag, c.raw);
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
      ASSERT_EQ(r.val.kind(), Kind::Float64) << c.name;
      // Compared exactly, not within a tolerance: the last bit of results such as
      // 13.950000000000001 is part of what is checked.
      EXPECT_EQ(r.val.asFloat64(), c.want) << c.name;
    }
  }
}

TEST(ConvertValue, NegativeZeroFromFixed) {
  sdk::Converted r = sdk::ConvertValue(fixedTag(num(2)), num(-0.001));
  EXPECT_EQ(r.val.asFloat64(), 0.0);
  // -0.0 equals 0.0 in the comparison above, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(r.val.asFloat64()));
}

TEST(ConvertValue, NaNPassesEveryStep) {
  sdk::Converted r = sdk::ConvertValue(workedTag(num(3)), num(std::nan("")));
  ASSERT_FALSE(r.err);
  // NaN is unequal to itself, so it cannot go through the numeric table's equality check.
  EXPECT_TRUE(std::isnan(r.val.asFloat64()));
}

// The raw text "12" is not read as a number, although texts in the tag are. The tag has scaling,
// rounding and mod set, so a raw value treated as numeric would show a change.
TEST(ConvertValue, NonNumericRawComesBackUnchanged) {
  const std::vector<Value> raws = {str("12"), Value::makeBool(true), Value(), obj({{"a", num(1)}}),
                                   Value::makeList({num(1)})};
  for (const Value& raw : raws) {
    sdk::Converted r = sdk::ConvertValue(workedTag(num(3)), raw);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.val == raw) << sdk::kindName(raw.kind());
    // The tag map is still filled in when there is nothing to convert.
    EXPECT_EQ(r.tag.at("id").asString(), "t1");
  }
}

TEST(ConvertValue, TagMapIsTheJsonRoundTrip) {
  // The integer 7 shows the round trip: it goes in as Int64 or a plain integer kind and has to
  // come out as Float64.
  Value tag = obj({{"id", str("t")}, {"n", Value::makeInt(7)}, {"l", Value::makeList({})}});
  sdk::Converted r = sdk::ConvertValue(tag, Value::makeInt(1));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.tag.at("n").kind(), Kind::Float64);
  EXPECT_EQ(r.tag.at("n").asFloat64(), 7);
  EXPECT_EQ(r.tag.at("l").kind(), Kind::List);
}

TEST(ConvertValue, TagThatIsNoObjectFails) {
  // Null is left out of this list because a null tag is accepted and converts the value without
  // any settings.
  const std::vector<Value> tags = {str("abc"), num(3), Value::makeList({}), Value::makeBool(false)};
  for (const Value& tag : tags) {
    sdk::Converted r = sdk::ConvertValue(tag, Value::makeInt(5));
    EXPECT_TRUE(r.err) << sdk::kindName(tag.kind());
    EXPECT_TRUE(r.tag.empty());
    // On failure the raw value is handed back with its integer kind, not widened to Float64.
    EXPECT_TRUE(r.val == Value::makeInt(5));
  }
}

TEST(ConvertValue, TagThatCannotBeWrittenFails) {
  // JSON has no way to write NaN, so the tag fails while being written, before any map can be read
  // back from it.
  sdk::Converted r = sdk::ConvertValue(obj({{"x", num(std::nan(""))}}), Value::makeInt(5));
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.tag.empty());
  EXPECT_TRUE(r.val == Value::makeInt(5));
}

// The whole text must be a number, with no blanks around it. Overflow is refused but underflow is
// not: 1e400 fails, while 1e-400 is accepted as 0. Infinity and NaN are matched without regard to
// case.
TEST(ParseFloatText, Table) {
  struct T {
    const char* text;
    bool ok;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<T> cases = {
      {"12", true, 12},        {"-10", true, -10},  {"+1.5", true, 1.5},
      {".5", true, 0.5},       {"1e3", true, 1000}, {"0x1p-2", true, 0.25},
      {"0X10", true, 16},      {"Inf", true, inf},  {"-infinity", true, -inf},
      {"INFINITY", true, inf}, {"1e-400", true, 0}, {"", false, 0},
      {" 1", false, 0},        {"1 ", false, 0},    {"1e400", false, 0},
      {"-1e400", false, 0},    {"abc", false, 0},   {"nan(1)", false, 0},
      {"infinit", false, 0},   {"0x", false, 0},    {"1,5", false, 0},
  };
  for (const T& c : cases) {
    // No row expects -1, so a call that reports success without storing a result is caught.
    double d = -1;
    EXPECT_EQ(sdk::parseFloatText(c.text, d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.text;
    }
  }
  double d;
  ASSERT_TRUE(sdk::parseFloatText("nAn", d));
  EXPECT_TRUE(std::isnan(d));
  // The view is two characters long and includes the zero byte. A parser that stopped at it, as C
  // string functions do, would wrongly accept the text as 1.
  EXPECT_FALSE(sdk::parseFloatText(std::string_view("1\0", 2), d));
}

}  // namespace
