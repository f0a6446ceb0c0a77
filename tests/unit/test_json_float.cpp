// The writer's number text against a plain reference: the shortest
// exponent form from std::to_chars, laid out again as decimal for
// magnitudes in [1e-6, 1e21). Slow but obviously right; the writer's faster
// paths must give the same bytes for every finite value.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/json.h"

namespace {

std::string referencePlain(std::string_view sci) {
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  if (digits == "0") return out + "0";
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
  return out;
}

template <class F>
std::string reference(F f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  EXPECT_EQ(ec, std::errc());
  std::string sci(buf, end);
  const F mag = std::fabs(f);
  if (mag != 0 && (mag < F(1e-6) || mag >= F(1e21))) return sci;
  return referencePlain(sci);
}

std::string written(double d) {
  std::string out;
  EXPECT_FALSE(sdk::json::appendFloat64(out, d));
  return out;
}

std::string written(float f) {
  std::string out;
  EXPECT_FALSE(sdk::json::appendFloat32(out, f));
  return out;
}

// Stops at the first few mismatches so a broken path does not flood the log.
template <class F>
void expectSameAsReference(const std::vector<F>& values) {
  int failures = 0;
  for (F v : values) {
    for (F x : {v, -v}) {
      const std::string want = reference(x);
      const std::string got = written(x);
      if (got != want) {
        ADD_FAILURE() << "value " << want << " written as " << got;
        if (++failures == 10) return;
      }
    }
  }
}

template <class F>
std::vector<F> boundaries() {
  using L = std::numeric_limits<F>;
  const F inf = L::infinity();
  std::vector<F> around = {F(1e-6),
                           F(1e21),
                           F(1e-5),
                           F(1e15),
                           F(1e16),
                           F(1e20),
                           F(0.1),
                           F(1),
                           F(0.5),
                           F(123.456),
                           F(9007199254740992.0),
                           F(16777216.0),
                           F(4294967296.0),
                           F(9223372036854775808.0),
                           F(18446744073709551616.0),
                           L::max(),
                           L::min(),
                           L::denorm_min(),
                           L::epsilon()};
  std::vector<F> out = {F(0), L::lowest()};
  for (F a : around) {
    out.push_back(a);
    out.push_back(std::nextafter(a, F(0)));
    out.push_back(std::nextafter(a, inf));
    out.push_back(std::nextafter(std::nextafter(a, F(0)), F(0)));
    out.push_back(std::nextafter(std::nextafter(a, inf), inf));
  }
  out.push_back(std::nextafter(L::min(), F(0)));              // largest denormal
  std::erase_if(out, [](F f) { return !std::isfinite(f); });  // past max
  return out;
}

TEST(JsonFloatText, BoundariesMatchTheReference) {
  expectSameAsReference(boundaries<double>());
  expectSameAsReference(boundaries<float>());
  // 32-bit values widened to 64 bits, as conversion hands samples on.
  std::vector<double> widened;
  for (float f : boundaries<float>()) widened.push_back(f);
  expectSameAsReference(widened);
  // Whole numbers on both sides of every power of two up to 2^70.
  std::vector<double> powers;
  for (int p = 0; p <= 70; ++p) {
    const double two = std::ldexp(1.0, p);
    for (double d : {two - 1, two, two + 1, two + 2, std::nextafter(two, 0.0)}) powers.push_back(d);
  }
  expectSameAsReference(powers);
}

TEST(JsonFloatText, RandomDoublesMatchTheReference) {
  std::mt19937_64 rng(20261214);
  std::vector<double> values;
  // Any bit pattern: mostly far outside the plain range.
  while (values.size() < 100000) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  // Every decimal exponent of the plain range and a little past both ends.
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-8, 23);
  for (int i = 0; i < 200000; ++i) {
    values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
  }
  // Whole numbers and short decimals, as counters and scaled readings give.
  std::uniform_int_distribution<std::int64_t> whole(-(std::int64_t{1} << 54),
                                                    std::int64_t{1} << 54);
  for (int i = 0; i < 100000; ++i) {
    const auto w = static_cast<double>(whole(rng) >> (i % 54));
    values.push_back(w);
    values.push_back(w / 1000);
  }
  expectSameAsReference(values);
}

TEST(JsonFloatText, RandomFloatsMatchTheReferenceAtBothWidths) {
  std::mt19937 rng(20261215);
  std::vector<float> floats;
  while (floats.size() < 200000) {
    const auto bits = static_cast<std::uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) floats.push_back(f);
  }
  std::uniform_real_distribution<float> mantissa(1.0f, 10.0f);
  std::uniform_int_distribution<int> exponent(-8, 23);
  for (int i = 0; i < 200000; ++i) {
    floats.push_back(mantissa(rng) * std::pow(10.0f, static_cast<float>(exponent(rng))));
  }
  expectSameAsReference(floats);
  std::vector<double> widened(floats.begin(), floats.end());
  expectSameAsReference(widened);
}

// Samples reach the writer as 32-bit floats widened to 64 bits, and those
// take a path of their own between 2^-19 and 2^24: a stride through every
// float there (both signs), with the halfway cases, powers of two and
// values one bit away from them that stress its rounding.
TEST(JsonFloatText, WidenedFloatsOfTheSamplePathMatchTheReference) {
  std::vector<double> values;
  for (std::uint32_t bits = (127u - 21) << 23; bits < (127u + 25) << 23; bits += 997) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    values.push_back(f);
  }
  for (int p = -21; p <= 25; ++p) {
    const float two = std::ldexp(1.0f, p);
    for (float f : {two, std::nextafter(two, 0.0f), std::nextafter(two, 1e30f), two * 1.5f}) {
      values.push_back(f);
    }
  }
  // Short decimals whose float lies close to halfway between candidates.
  for (int i = 1; i < 20000; ++i) values.push_back(static_cast<float>(i) / 1024.0f + 0.5f);
  expectSameAsReference(values);
}

}  // namespace
