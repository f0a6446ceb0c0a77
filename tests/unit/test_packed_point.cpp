// The packed data message the buffer keeps: unpacked, it is byte for byte
// the text appendPoint writes, whatever the point holds; it fails where
// appendPoint fails, and bytes no packing makes are refused, never read as
// a message.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/json.h"
#include "sdk/publish/packed_point.h"
#include "sdk/publish/publish.h"
#include "support/values.h"

namespace {

using sdk::Field;
using sdk::Point;
using sdk::Value;

using sdtest::str;
using sdtest::tag;

// A record with JSON of its own making: a tag with a plain id when `id` is
// given, or a value whose text is `json` as it stands.
class OwnJson final : public sdk::Record {
 public:
  explicit OwnJson(std::string json, std::string id = "")
      : json_(std::move(json)), id_(std::move(id)) {}
  sdk::Error appendJson(std::string& out) const override {
    if (json_.empty()) return sdk::Error("own json: nothing to write");
    out += json_;
    return {};
  }
  const std::string* plainTagId() const override { return id_.empty() ? nullptr : &id_; }

 private:
  std::string json_;
  std::string id_;
};

Value own(std::string json, std::string id = "") {
  return Value::makeRecord(std::make_shared<OwnJson>(std::move(json), std::move(id)));
}

Point point(std::vector<Field> fields, std::string uid = "dev-01") {
  return Point{std::move(uid), "m7", "42", std::move(fields), 1'600'000'000'123};
}

Point one(Value v) {
  return point({{tag("t"), std::move(v)}});
}

struct Forms {
  sdk::Error plainErr;
  std::string plain;
  sdk::Error packedErr;
  std::string packed;
  bool isPacked = false;
};

// Both forms, each appended behind a prefix that must stay.
Forms bothForms(const Point& p) {
  Forms f;
  f.plain = "<";
  f.plainErr = sdk::appendPoint(p, f.plain);
  f.packed = "<";
  f.packedErr = sdk::appendPackedPoint(p, f.packed, f.isPacked);
  EXPECT_EQ(f.plain.substr(0, 1), "<");
  EXPECT_EQ(f.packed.substr(0, 1), "<");
  f.plain.erase(0, 1);
  f.packed.erase(0, 1);
  return f;
}

std::string unpacked(std::string_view packed) {
  std::string out = "<";
  sdk::Error e = sdk::unpackPoint(packed, out);
  EXPECT_FALSE(e) << e.text();
  return out.substr(1);
}

// Packs, unpacks and compares with the text form; the packed form is
// returned for the caller's own checks.
std::string roundTrip(const Point& p, bool wantPacked, const std::string& what) {
  Forms f = bothForms(p);
  EXPECT_FALSE(f.plainErr) << what << ": " << f.plainErr.text();
  EXPECT_FALSE(f.packedErr) << what << ": " << f.packedErr.text();
  EXPECT_EQ(f.isPacked, wantPacked) << what;
  if (f.isPacked) {
    EXPECT_EQ(unpacked(f.packed), f.plain) << what;
  } else {
    EXPECT_EQ(f.packed, f.plain) << what;
  }
  return f.packed;
}

TEST(PackedPoint, UnpacksToTheTextFormByteForByte) {
  const double maxFloat = std::numeric_limits<float>::max();
  const Value scaled =
      Value::makeMap({{"id", str("s")},
                      {"tagValue", Value::makeMap({{"minValue", Value::makeFloat64(-10)},
                                                   {"maxValue", Value::makeFloat64(10)},
                                                   {"minRaw", Value::makeFloat64(0)},
                                                   {"maxRaw", Value::makeFloat64(4095)}})},
                      {"fixed", Value::makeFloat64(3)},
                      {"mod", str("0.1")}});
  struct Case {
    const char* name;
    Point p;
    bool packed;
  };
  const std::vector<Case> cases = {
      {"float", one(Value::makeFloat32(-1.4805f)), true},
      {"float as double", one(Value::makeFloat64(0.5)), true},
      {"double, not a float", one(Value::makeFloat64(0.1)), true},
      {"-0.0", one(Value::makeFloat64(-0.0)), true},
      {"-0.0f", one(Value::makeFloat32(-0.0f)), true},
      {"+0.0", one(Value::makeFloat64(0.0)), true},
      {"float denormal", one(Value::makeFloat32(1e-45f)), true},
      {"double denormal", one(Value::makeFloat64(4.9e-324)), true},
      {"1e-300", one(Value::makeFloat64(1e-300)), true},
      {"1e21", one(Value::makeFloat64(1e21)), true},
      {"1e-7", one(Value::makeFloat64(1e-7)), true},
      {"largest float", one(Value::makeFloat64(maxFloat)), true},
      {"just past the floats", one(Value::makeFloat64(std::nextafter(maxFloat, 1e300))), true},
      {"largest double", one(Value::makeFloat64(std::numeric_limits<double>::max())), true},
      {"2^53+1", one(Value::makeInt64((std::int64_t{1} << 53) + 1)), true},
      {"int64 min", one(Value::makeInt64(std::numeric_limits<std::int64_t>::min())), true},
      {"uint64 max", one(Value::makeUint64(std::numeric_limits<std::uint64_t>::max())), true},
      {"int8", one(Value::makeInt8(-7)), true},
      {"string with quotes and controls",
       one(str(std::string("a\"b\\c\x01\x02\x03\x04\n\t\x1f\0z", 14))), true},
      {"bool", one(Value::makeBool(false)), true},
      {"null", one(Value()), true},
      {"nested raw",
       one(Value::makeList({Value::makeFloat64(0.1), str("\x03"),
                            Value::makeMap({{"k\x04", Value::makeFloat32(2.5f)}})})),
       true},
      {"converted by the tag's settings", point({{scaled, Value::makeInt(1234)}}), true},
      {"plain tag record", point({{own("{}", "r1"), Value::makeFloat32(3.25f)}}), true},
      {"duplicate ids, the later wins",
       point({{tag("a"), Value::makeInt(1)},
              {tag("b"), Value::makeFloat64(0.2)},
              {tag("a"), Value::makeFloat64(0.3)}}),
       true},
      {"identity escaped",
       Point{"u\x01<\"", "m\x02", "n\x03\x04", {{tag("id\x01\""), Value::makeInt(1)}}, -1}, true},
      {"time at the ends of its range",
       Point{"u",
             "m",
             "n",
             {{tag("t"), Value::makeInt(1)}},
             std::numeric_limits<std::int64_t>::min()},
       true},
      {"a record's own JSON as a value", one(own(R"({"x":[1,2.5]})")), true},
      // Bytes the packed form uses for itself: that point stays in text.
      {"a record writing a control byte", one(own("\"\x01\x02\x03\"")), false},
      {"a record writing a tab",
       point({{tag("a"), Value::makeFloat64(0.1)}, {tag("b"), own("\t1")}}), false},
  };
  for (const Case& c : cases) roundTrip(c.p, c.packed, c.name);
}

// Every float, and doubles of every exponent, by their bits: what a
// station sends and what conversion makes of it.
TEST(PackedPoint, NumbersOfEveryExponentRoundTrip) {
  std::mt19937_64 rng(20270104);
  std::vector<Field> fields;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    Value v = i % 2 == 0
                  ? Value::makeFloat32(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                  : Value::makeFloat64(std::bit_cast<double>(bits));
    if (!std::isfinite(v.toDouble())) continue;
    fields.push_back({tag("f" + std::to_string(i % 64)), v});
    if (fields.size() == 64) {
      roundTrip(point(fields), true, "run ending at " + std::to_string(i));
      fields.clear();
    }
  }
}

TEST(PackedPoint, NumbersTakeTheirBinarySize) {
  struct Case {
    Value v;
    std::size_t bytes;  // of the packed number, its mark included
  };
  const std::vector<Case> cases = {
      {Value::makeFloat32(-1.4804999828338623f), 5},
      {Value::makeFloat64(-0.0), 5},
      {Value::makeFloat64(1e-45), 9},
      {Value::makeFloat64(0.1), 9},
      {Value::makeInt64(16777217), 9},
      {Value::makeInt64(16777216), 5},
  };
  const std::string none = roundTrip(point({{tag("t"), own("1")}}), true, "no number");
  for (const Case& c : cases) {
    const std::string packed = roundTrip(one(c.v), true, sdk::json::write(c.v).value);
    EXPECT_EQ(packed.size(), none.size() - 1 + c.bytes) << sdk::json::write(c.v).value;
  }
}

// A point refused in text is refused packed, with the same error, and
// `out` is left as it was.
TEST(PackedPoint, RefusedAsTheTextFormIs) {
  const std::vector<Field> good = {{tag("t"), Value::makeInt(1)}};
  const std::vector<Point> points = {
      one(Value::makeFloat64(std::nan(""))),
      one(Value::makeFloat32(INFINITY)),
      one(Value::makeFloat64(-INFINITY)),
      point({{tag("a"), Value::makeInt(1)}, {tag("b"), Value::makeFloat32(NAN)}}),
      one(Value::makeList({Value::makeFloat64(INFINITY)})),
      one(own("")),
      // The control byte comes first, the refusal after it.
      point({{tag("a"), own("\x01")}, {tag("b"), Value::makeFloat64(NAN)}}),
      Point{"", "m", "n", good, 1},
      Point{"u", "m", "n", {}, 1},
      Point{"u", "m", "n", {{Value(), Value::makeInt(1)}}, 1},
  };
  for (const Point& p : points) {
    Forms f = bothForms(p);
    ASSERT_TRUE(f.plainErr);
    EXPECT_EQ(f.packedErr.text(), f.plainErr.text());
    EXPECT_EQ(f.plain, "");
    EXPECT_EQ(f.packed, "");
  }
}

// What the writer emits for any text holds no control byte raw, so a
// marker never stands for itself.
TEST(PackedPoint, TheWriterEscapesEveryControlByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::vector<std::string> texts = {all, "\xe2\x80\xa8\x01", "\xc3\x01", "\xf0\x9f\x98\x01"};
  for (const std::string& s : texts) {
    std::string out;
    sdk::json::appendString(out, s);
    EXPECT_TRUE(sdk::packed::PackedForm::fits(out)) << out;
    const Value nested = Value::makeMap({{s, Value::makeList({str(s)})}});
    ASSERT_FALSE(sdk::json::write(nested).err);
    EXPECT_TRUE(sdk::packed::PackedForm::fits(sdk::json::write(nested).value));
  }
}

TEST(PackedPoint, BytesNoPackingMakesAreRefused) {
  const Point p =
      point({{tag("a"), Value::makeFloat32(1.5f)}, {tag("b"), Value::makeFloat64(0.1)}});
  const std::string good = roundTrip(p, true, "the good one");
  // The time's mark and value end it (its word and the '}' go without).
  const std::size_t time = good.size() - 9;
  ASSERT_EQ(good[time], sdk::packed::kTimeMark);
  std::vector<std::string> bad;
  for (std::size_t n = 0; n < good.size(); ++n) bad.push_back(good.substr(0, n));  // cut short
  auto with = [&](std::size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::size_t fields = good.find("{\"a\"");
  const std::size_t firstFloat = good.find(sdk::packed::kFloatMark);
  bad.push_back(good + "}");                                                // after the end
  bad.push_back(with(time, "\x05"));                                        // unknown mark
  bad.push_back(with(firstFloat, "\n"));                                    // raw control byte
  bad.push_back(with(firstFloat, "\x04"));                                  // a fifth word
  bad.push_back(with(firstFloat + 1, std::string("\x00\x00\xc0\x7f", 4)));  // a float NaN
  bad.push_back(with(firstFloat + 1, std::string("\x00\x00\x80\xff", 4)));  // a float -Inf
  bad.push_back(with(good.find(sdk::packed::kDoubleMark) + 1,
                     std::string("\x00\x00\x00\x00\x00\x00\xf0\x7f", 8)));  // a double +Inf
  bad.push_back(std::string("\x01\x00\x00\x00\x00", 5) + good);             // a number too early
  bad.push_back(good.substr(0, fields - 1) + good.substr(time));            // time too early
  bad.push_back(with(time, "\x01"));                                        // no time
  for (const std::string& b : bad) {
    std::string out = "<";
    EXPECT_TRUE(sdk::unpackPoint(b, out)) << testing::PrintToString(b);
    EXPECT_EQ(out, "<");
  }
}

}  // namespace
