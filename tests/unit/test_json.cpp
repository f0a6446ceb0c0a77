/*
 * Checks the JSON writer and reader against exact bytes. Writer tests build a Value, turn it into
 * text through the shared writeOk helper and compare that with a literal; reader tests parse a
 * literal and inspect the resulting Value or error. The round-trip tests join both directions,
 * feeding random bit patterns through the writer and requiring the same bits back. Random inputs
 * come from fixed seeds, so a failing value turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/json.h"

namespace {

using sdk::List;
using sdk::Map;
using sdk::Value;

// An error is recorded with EXPECT rather than ASSERT, because a helper that returns a value
// cannot use the fatal form. The caller's comparison therefore still runs after a failed write.
std::string writeOk(const Value& v) {
  auto r = sdk::json::write(v);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

// Digits from the first non-zero one to the last non-zero one, before any
// exponent: "100000002004087730000" has 17.
std::size_t significantDigits(std::string_view text) {
  // Without an exponent, find gives npos and substr keeps the whole text. With one, "1e-07" is cut
  // to "1", so the exponent's digits are not counted.
  text = text.substr(0, text.find('e'));
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::size_t first = digits.find_first_not_of('0');
  // Zero, written "0" or "-0", has no non-zero digit; it counts as one digit.
  if (first == std::string::npos) return 1;
  return digits.find_last_not_of('0') - first + 1;
}

struct FloatCase {
  double in;
  const char* out;
};

TEST(JsonWriter, Float64Layout) {
  // Magnitudes from 1e-6 up to but not including 1e21 are laid out as plain decimals, the rest
  // with an exponent of at least two digits, as in "1e-07". The last row's literal is 2^53 + 1,
  // which no double can hold; it rounds to the even neighbour 9007199254740992 before the writer
  // sees it.
  const FloatCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-07, "1e-07"},
      {2.5e-08, "2.5e-08"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {9.99e-07, "9.99e-07"},
      {123456789012.0, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e+300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {4.6520146520146515, "4.6520146520146515"},
      {13.950000000000001, "13.950000000000001"},
      {0.10000000149011612, "0.10000000149011612"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeOk(Value::makeFloat64(c.in)), c.out) << c.in;
  }
}

// Digits are the shortest that identify the float, not its widened double: 0.1f gives "0.1", while
// the same value as a double needs "0.10000000149011612". The literal 16777217.0f is 2^24 + 1 and
// already rounds to 16777216 when compiled.
TEST(JsonWriter, Float32LayoutAtSinglePrecision) {
  const struct {
    float in;
    const char* out;
  } cases[] = {
      {0.1f, "0.1"},
      {-0.0f, "-0"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-07"},
      {16777217.0f, "16777216"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.5f, "1.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeOk(Value::makeFloat32(c.in)), c.out) << c.in;
  }
}

// Past 2^53 every whole double has more digits than it needs: the plain
// form is the shortest round-trip digits followed by zeros up to the point,
// never the binary value's own digits (1e20f widened is
// 100000002004087734272 exactly). Both widths, both layouts, both signs.
TEST(JsonWriter, ShortestDigitsAtTheLayoutBoundaries) {
  // The closest doubles below each limit show which side belongs to which layout: the one under
  // 1e21 must still be plain, the one under 1e-6 must already have an exponent.
  const double below1e21 = std::nextafter(1e21, 0.0);
  const double below1em6 = std::nextafter(1e-6, 0.0);
  // From 2^53 on, neighbouring doubles are 2 apart, so the rows step from two53 - 1 to two53 and
  // then to two53 + 2.
  const double two53 = 9007199254740992.0;
  const FloatCase doubles[] = {
      {1e-6, "0.000001"},
      {below1em6, "9.999999999999997e-07"},
      {-below1em6, "-9.999999999999997e-07"},
      {below1e21, "999999999999999900000"},
      {-below1e21, "-999999999999999900000"},
      {1e21, "1e+21"},
      {two53 - 1, "9007199254740991"},
      {two53, "9007199254740992"},
      {two53 + 2, "9007199254740994"},
      {two53 * 2, "18014398509481984"},
      {1152921504606846976.0, "1152921504606847000"},
      {18446744073709551616.0, "18446744073709552000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {-1.2345678901234567e20, "-123456789012345670000"},
      {123456789012345678.0, "123456789012345680"},
      // A 32-bit sample widened to 64 bits, as conversion hands it on.
      {static_cast<double>(1e20f), "100000002004087730000"},
      {static_cast<double>(std::nextafter(1e21f, 0.0f)), "999999949672133200000"},
      {2.2250738585072009e-308, "2.225073858507201e-308"},  // largest denormal
      {-5e-324, "-5e-324"},                                 // smallest denormal
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-0.0, "-0"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(writeOk(Value::makeFloat64(c.in)), c.out) << c.out;
  }
  // The same magnitude needs fewer digits at this width: 2^53 as a float is settled by 9007199,
  // and nine zeros fill it up to the point, where the double keeps all sixteen digits.
  const struct {
    float in;
    const char* out;
  } floats[] = {
      {1e20f, "100000000000000000000"},
      {-1e20f, "-100000000000000000000"},
      {std::nextafter(1e21f, 0.0f), "999999950000000000000"},
      {1e21f, "1e+21"},
      {std::nextafter(1e-6f, 0.0f), "9.999999e-07"},
      {-std::nextafter(1e-6f, 0.0f), "-9.999999e-07"},
      {9007199254740992.0f, "9007199000000000"},
      {16777218.0f, "16777218"},
      {3e10f, "30000000000"},
      {1.1754942e-38f, "1.1754942e-38"},  // largest denormal
      {1e-45f, "1e-45"},                  // smallest denormal
      {-0.0f, "-0"},
      {0.0f, "0"},
  };
  for (const auto& c : floats) {
    EXPECT_EQ(writeOk(Value::makeFloat32(c.in)), c.out) << c.out;
  }
}

TEST(JsonWriter, NonFiniteNumbersFailAndNameTheValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value v;
    const char* err;
  } cases[] = {
      {Value::makeFloat64(nan), "json: unsupported value: NaN"},
      {Value::makeFloat64(inf), "json: unsupported value: +Inf"},
      {Value::makeFloat64(-inf), "json: unsupported value: -Inf"},
      {Value::makeFloat32(std::numeric_limits<float>::infinity()), "json: unsupported value: +Inf"},
      // Deep inside a container the whole text fails.
      {Value::makeMap({{"a", Value::makeList({Value::makeInt(1), Value::makeFloat64(nan)})}}),
       "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto r = sdk::json::write(c.v);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.err);
    // No partial text may be left behind: in the nested case the number 1 comes before the NaN,
    // yet the result is empty.
    EXPECT_EQ(r.value, "");
  }
}

TEST(JsonWriter, Integers) {
  EXPECT_EQ(writeOk(Value::makeInt(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(writeOk(Value::makeUint64(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(writeOk(Value::makeInt8(-5)), "-5");
  EXPECT_EQ(writeOk(Value::makeUint16(3000)), "3000");
  // Every digit count, at its edges, as std::to_chars writes it.
  std::vector<std::int64_t> edges = {0, std::numeric_limits<std::int64_t>::max()};
  // Each power of ten is tried with its neighbours, so p = 1000 gives 999, 1000, 1001 and 7003,
  // crossing from three digits to four. The last multiplication reaches 10^18, which still fits in
  // 64 signed bits.
  for (std::int64_t p = 1; p <= 100000000000000000; p *= 10) {
    for (std::int64_t v : {p - 1, p, p + 1, 7 * p + 3}) edges.push_back(v);
  }
  for (std::int64_t v : edges) {
    // Negating is defined for every value in the list. The minimum has no positive counterpart,
    // which is why it is checked on its own above.
    for (std::int64_t s : {v, -v}) {
      char buf[24];
      // std::to_chars writes no terminating zero, so the string is built from the start and the
      // returned end pointer. The longest text, a sign and 19 digits, fits in the 24 bytes.
      const std::string want(buf, std::to_chars(buf, buf + sizeof buf, s).ptr);
      EXPECT_EQ(writeOk(Value::makeInt(s)), want);
      // A negative number would wrap to a huge unsigned one and no longer match the text.
      if (s >= 0) {
        EXPECT_EQ(writeOk(Value::makeUint(static_cast<std::uint64_t>(s))), want);
      }
    }
  }
}

// Eight digits at a time: a stride through every eight-digit group, alone
// and below a higher one.
TEST(JsonWriter, IntegersMatchToCharsThroughEveryDigitGroup) {
  for (std::uint64_t v = 0; v < 100000000; v += 997) {
    // For v = 997 these are 997, 1234567800000997 and 99799999999. The second fails if the zeros
    // that pad a lower group are lost, the third puts v in the higher group. The largest stays
    // below 10^16, so nothing overflows.
    for (std::uint64_t x : {v, v + 1234567800000000, v * 100000000 + 99999999}) {
      char buf[24];
      const std::string want(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
      // appendUint adds to the end of its string, so each number needs a fresh one.
      std::string got;
      sdk::json::appendUint(got, x);
      ASSERT_EQ(got, want);
    }
  }
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    // A std::string rather than a char pointer, so that the row starting with a zero byte keeps
    // its explicit length of 5. In the stray byte row the literal is split because "\xffb" would
    // be read as one hex escape.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"中文,ü", "\"中文,ü\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is not a line end
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                            // a stray byte
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // a truncated sequence: each byte
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays raw
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeOk(Value::makeString(c.in)), c.out);
  }
}

// Bytes compare as unsigned: "B" (0x42) comes before "a" (0x61), and the key starting with 0xc3
// comes last. Compared as signed chars, 0xc3 would be negative and sort ahead of "B".
TEST(JsonWriter, MapKeysInUnsignedByteOrderAndCompactLayout) {
  Map m{{"b", Value::makeInt(3)},
        {"a", Value::makeInt(2)},
        {"B", Value::makeInt(1)},
        {"ab", Value()},
        {"\xc3\xa9", Value::makeBool(true)},
        {"", Value::makeList({})}};
  EXPECT_EQ(writeOk(Value::makeMap(m)),
            "{\"\":[],\"B\":1,\"a\":2,\"ab\":null,\"b\":3,\"\xc3\xa9\":true}");
  EXPECT_EQ(writeOk(Value::makeMap({})), "{}");
  EXPECT_EQ(writeOk(Value::makeList({Value::makeString("<"), Value::makeBool(false), Value()})),
            R"(["\u003c",false,null])");
}

// Writes z before a, the reverse of sorted order, so the test can tell a record's own order from
// the sorted order of map keys.
class PairRecord : public sdk::Record {
 public:
  sdk::Error appendJson(std::string& out) const override {
    out += "{\"z\":1,\"a\":";
    // The text is appended to what the enclosing list has already written, and an error is handed
    // up at once, leaving the object unclosed in out.
    if (auto err = sdk::json::appendFloat32(out, 0.1f)) return err;
    out += '}';
    return {};
  }
};

// A record holding a null pointer is written as null.
TEST(JsonWriter, RecordsWriteThemselvesInDeclaredOrder) {
  auto rec = Value::makeRecord(std::make_shared<PairRecord>());
  EXPECT_EQ(writeOk(Value::makeList({rec, Value::makeRecord(nullptr)})),
            R"([{"z":1,"a":0.1},null])");
}

// Numbers are read as Float64, whole ones included. Integers beyond 2^53 may therefore round:
// 9007199254740993 comes back as 9007199254740992, and the value one below the signed 64-bit
// minimum comes back as -2^63.
TEST(JsonReader, KindsAndNumbers) {
  auto r = sdk::json::parse(
      R"({"o":{"k":[1,-2.5,"s",true,false,null]},"big":18446744073709551616,"i":9007199254740993,)"
      R"("neg":-9223372036854775809,"z":-0,"zf":-0.0,"e":1E2})");
  ASSERT_FALSE(r.err) << r.err.text();
  const Map& m = r.value.asMap();
  const List& l = m.at("o").asMap().at("k").asList();
  // Fatal, because the lines below index up to l[5].
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0], Value::makeFloat64(1));
  EXPECT_EQ(l[1], Value::makeFloat64(-2.5));
  EXPECT_EQ(l[2], Value::makeString("s"));
  EXPECT_EQ(l[3], Value::makeBool(true));
  EXPECT_EQ(l[4], Value::makeBool(false));
  EXPECT_TRUE(l[5].isNull());
  EXPECT_EQ(m.at("big"), Value::makeFloat64(18446744073709551616.0));
  EXPECT_EQ(m.at("i"), Value::makeFloat64(9007199254740992.0));
  EXPECT_EQ(m.at("neg"), Value::makeFloat64(-9223372036854775808.0));
  EXPECT_EQ(m.at("e"), Value::makeFloat64(100));
  // Negative zero survives in both spellings.
  EXPECT_TRUE(std::signbit(m.at("z").asFloat64()));
  // Doubles compare -0.0 and 0.0 as equal, so the sign bit is tested directly.
  EXPECT_TRUE(std::signbit(m.at("zf").asFloat64()));
  EXPECT_EQ(writeOk(m.at("z")), "-0");
}

// The string "-0", the key "-0" and the number -0.5 are decoys between real zeros: only the third
// and last elements are negative zero, and the plain 0 must not pick up a sign.
TEST(JsonReader, NegativeZeroIsMatchedToItsOwnToken) {
  auto r = sdk::json::parse(R"(["-0",0,-0,{"-0":-0.5},-0])");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(writeOk(r.value), R"(["-0",0,-0,{"-0":-0.5},-0])");
  auto first = sdk::json::parse("-0-5", true);  // trailing text does not hide the sign
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(writeOk(first.value), "-0");
}

// The later value replaces the earlier one whole, even when its kind differs: here an object takes
// the place of the number 1.
TEST(JsonReader, RepeatedKeyKeepsTheLastValue) {
  auto r = sdk::json::parse(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(writeOk(r.value), R"({"a":{"x":3},"b":2})");
}

// The flag only permits text after a complete first value. It does not excuse a missing or
// unfinished value, and trailing spaces are accepted without it.
TEST(JsonReader, TrailingText) {
  const struct {
    const char* text;
    bool allowTrailing;
    bool ok;
  } cases[] = {
      {R"({"a":1} junk)", true, true},
      {R"({"a":1}{"b":2})", true, true},
      {R"({"a":1}  )", false, true},
      {R"({"a":1} junk)", false, false},
      {R"({"a":1}{"b":2})", false, false},
      {"", true, false},
      {"   ", true, false},
      {R"({"a":)", true, false},
  };
  for (const auto& c : cases) {
    auto r = sdk::json::parse(c.text, c.allowTrailing);
    EXPECT_EQ(!r.err, c.ok) << c.text << " -> " << r.err.text();
  }
  auto r = sdk::json::parse(R"({"a":1} junk)", true);
  EXPECT_EQ(writeOk(r.value), R"({"a":1})");
}

// A number too large for a double, such as 1e400, is an error rather than infinity, and a raw
// control character inside a string is refused.
TEST(JsonReader, Errors) {
  const char* bad[] = {
      "1e400",          "-1e400",   "[1,]",       "{\"a\" 1}", "tru",
      "\"unterminated", "{\"a\":1", "[\"\x01\"]", "nan",       "\xff",
  };
  for (const char* text : bad) {
    auto r = sdk::json::parse(text);
    ASSERT_TRUE(r.err) << text;
    EXPECT_TRUE(r.err.text().starts_with("json: ")) << r.err.text();
    // A failed parse yields null, even where part of the text, such as {"a":1 without its brace,
    // was readable.
    EXPECT_TRUE(r.value.isNull());
  }
  EXPECT_NE(sdk::json::parse("1e400").err.text().find("1e400"), std::string::npos);
}

// Invalid bytes do not fail the parse, and the quote right after the cut sequence still ends the
// string.
TEST(JsonReader, InvalidUtf8InStringsReadsAsReplacementCharacters) {
  auto r = sdk::json::parse("[\"a\xff\xe4\xb8\"]");
  ASSERT_FALSE(r.err) << r.err.text();
  // One replacement per stray byte: \xff, then \xe4 and \xb8 of a cut sequence.
  EXPECT_EQ(r.value.asList()[0].asString(), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(JsonReader, NestingDepthIsBounded) {
  const std::size_t ok = 1000;
  std::string deep(ok, '[');
  deep.append(ok, ']');
  auto r = sdk::json::parse(deep);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(writeOk(r.value), deep);

  // The brackets balance, so depth is the only thing wrong: 1000 levels pass and 1001 fail.
  std::string tooDeep(ok + 1, '[');
  tooDeep.append(ok + 1, ']');
  auto bad = sdk::json::parse(tooDeep);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.text(), "json: exceeded max depth");
}

TEST(JsonRoundTrip, WriterOutputReadsBack) {
  Map m{{"id", Value::makeString("t1<&>")},
        {"tagValue", Value::makeMap({{"minRaw", Value::makeFloat64(0)},
                                     {"maxValue", Value::makeFloat64(1e-07)}})},
        {"fixed", Value::makeFloat64(2)},
        {"list", Value::makeList({Value::makeString("\xe2\x80\xa8"), Value()})}};
  std::string text = writeOk(Value::makeMap(m));
  auto r = sdk::json::parse(text);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, Value::makeMap(m));
  EXPECT_EQ(writeOk(r.value), text);
}

// Any finite double written and read back keeps its bits, and its layout
// follows the magnitude rule.
TEST(JsonRoundTrip, RandomFloatsKeepTheirBits) {
  std::mt19937_64 rng(20200628);
  int checked = 0;
  while (checked < 20000) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // The writer refuses NaN and infinities. Skipping them before the count goes up keeps the
    // number of checked values at 20000.
    if (!std::isfinite(d)) continue;
    ++checked;
    std::string text = writeOk(Value::makeFloat64(d));
    double mag = std::fabs(d);
    // Zero lies below 1e-6 but is written plainly, so it is left out of the rule.
    bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
    EXPECT_EQ(text.find('e') != std::string::npos, exponent) << text;
    EXPECT_LE(significantDigits(text), 17u) << text;
    auto r = sdk::json::parse(text);
    ASSERT_FALSE(r.err) << text << ": " << r.err.text();
    double back = r.value.asFloat64();
    // Comparing bytes also catches a lost sign on zero, which == would miss.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

// The same for 32-bit floats at their own precision: at most 9 significant
// digits, and the text reads back to the same float.
TEST(JsonRoundTrip, RandomFloat32sKeepTheirBits) {
  std::mt19937 rng(20200629);
  int checked = 0;
  while (checked < 20000) {
    std::uint32_t bits = static_cast<std::uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    ++checked;
    std::string out;
    ASSERT_FALSE(sdk::json::appendFloat32(out, f));
    float mag = std::fabs(f);
    // The limits are floats on purpose: 1e-6f is slightly less than the double 1e-6, so a
    // comparison with the double would wrongly expect an exponent for it.
    bool exponent = mag != 0 && (mag < 1e-6f || mag >= 1e21f);
    EXPECT_EQ(out.find('e') != std::string::npos, exponent) << out;
    EXPECT_LE(significantDigits(out), 9u) << out;
    // strtof rounds the text straight to a float, where the reader would give a double.
    float back = std::strtof(out.c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << out;
  }
}

}  // namespace
