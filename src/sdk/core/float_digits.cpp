// Shortest digits of a widened float. std::to_chars finds them for any
// double with large tables of powers of ten; a float's value has only 24
// significant bits, so for the magnitudes a measurement takes the exact
// scaled bounds fit in 128 bits and the same digit removal gives the same
// answer at a fraction of the cost. Each step mirrors the general
// algorithm's rules, so that the bytes written never depend on the path.

#include "sdk/core/float_digits.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace sdk::json {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr int kMantissaBits = 52;
constexpr int kExponentBias = 1023;
// A float's value leaves the 29 low bits of a double's mantissa clear.
constexpr std::uint64_t kBelowFloat = (std::uint64_t{1} << 29) - 1;
// Binary exponents of the fast range, [2^-19, 2^24): all of it written in
// plain decimal, the scaled bounds below stay under 2^112 and their 18 or
// 19 digits under 2^64.
constexpr int kLowestExponent = -19;
constexpr int kHighestExponent = 23;
// The value is scaled to 10^kStartDigits times its leading digit: 18 or 19
// digits, more than any shortest answer (at most 17), so that at least one
// is removed and several candidates lie between the bounds to start with.
constexpr int kStartDigits = 17;

constexpr std::array<std::uint64_t, 28> kPow5 = [] {
  std::array<std::uint64_t, 28> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
  return p;
}();

// floor(e * log10(2)) for |e| < 1650.
constexpr int floorLog10Pow2(int e) {
  return (e * 78913) >> 18;
}

// floor(x * 5^q / 2^shift), and whether nothing was cut off.
std::uint64_t scaled(std::uint64_t x, std::uint64_t pow5, int shift, bool& exact) {
  const Wide product = static_cast<Wide>(x) * pow5;
  exact = (product & ((Wide{1} << shift) - 1)) == 0;
  return static_cast<std::uint64_t>(product >> shift);
}

constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> p{};
  for (std::size_t i = 0; i < 100; ++i) {
    p[2 * i] = static_cast<char>('0' + i / 10);
    p[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return p;
}();

void writePair(char* p, std::uint32_t x) {
  std::memcpy(p, &kPairs[std::size_t{2} * x], 2);
}

// Exactly eight digits, leading zeros included, without a division: x /
// 10^6 as a 48-bit fixed-point number, each multiplication by 100 then
// brings the next pair above the point (exact for every x below 10^8).
void writeEight(char* p, std::uint32_t x) {
  constexpr std::uint64_t kPoint = 48;
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << kPoint) - 1;
  std::uint64_t y = std::uint64_t{x} * 281474977;  // ceil(2^48 / 10^6)
  writePair(p, static_cast<std::uint32_t>(y >> kPoint));
  y = (y & kFraction) * 100;
  writePair(p + 2, static_cast<std::uint32_t>(y >> kPoint));
  y = (y & kFraction) * 100;
  writePair(p + 4, static_cast<std::uint32_t>(y >> kPoint));
  y = (y & kFraction) * 100;
  writePair(p + 6, static_cast<std::uint32_t>(y >> kPoint));
}

}  // namespace

char* writeDigitsBefore(std::uint64_t v, char* end) {
  constexpr std::uint64_t kEight = 100000000;
  char* p = end;
  while (v >= kEight) {
    p -= 8;
    writeEight(p, static_cast<std::uint32_t>(v % kEight));
    v /= kEight;
  }
  auto rest = static_cast<std::uint32_t>(v);
  while (rest >= 100) {
    p -= 2;
    writePair(p, rest % 100);
    rest /= 100;
  }
  if (rest >= 10) {
    p -= 2;
    writePair(p, rest);
  } else {
    *--p = static_cast<char>('0' + rest);
  }
  return p;
}

bool widenedFloatDigits(double d, ShortestDigits& out) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << kMantissaBits) - 1);
  const int exponent = static_cast<int>((bits >> kMantissaBits) & 0x7FF) - kExponentBias;
  if ((fraction & kBelowFloat) != 0 || exponent < kLowestExponent || exponent > kHighestExponent) {
    return false;
  }
  // The value and the halfway points to its neighbours, in quarters of its
  // last bit; the lower neighbour is nearer when the value is a power of two.
  const std::uint64_t mv = ((std::uint64_t{1} << kMantissaBits) | fraction) << 2;
  const std::uint64_t mp = mv + 2;
  const std::uint64_t mm = mv - (fraction != 0 ? 2 : 1);
  const int e2 = exponent - kMantissaBits - 2;
  const int q = kStartDigits - floorLog10Pow2(exponent);
  const int shift = -(q + e2);  // 20..50 over the fast range
  const std::uint64_t pow5 = kPow5[static_cast<std::size_t>(q)];

  bool vrExact = false;
  bool unused = false;
  std::uint64_t vr = scaled(mv, pow5, shift, vrExact);
  std::uint64_t vp = scaled(mp, pow5, shift, unused);
  // The lower bound is never exact here (it has at most one trailing zero
  // bit and the shift is larger), so a candidate equal to its floor lies
  // below it. Both bounds count, the double's mantissa being even.
  std::uint64_t vm = scaled(mm, pow5, shift, unused);

  int removed = 0;
  std::uint64_t lastRemoved = 0;
  bool vrTrailingZeros = vrExact;
  while (vp / 10 > vm / 10) {
    vrTrailingZeros = vrTrailingZeros && lastRemoved == 0;
    lastRemoved = vr % 10;
    vr /= 10;
    vp /= 10;
    vm /= 10;
    ++removed;
  }
  // Exactly halfway: to the even one.
  if (vrTrailingZeros && lastRemoved == 5 && vr % 2 == 0) lastRemoved = 4;
  // A candidate equal to the lower bound's floor lies below the bound. Over
  // this range that never decides, but the rule stays as the general
  // algorithm has it.
  out.digits = vr + ((vr == vm || lastRemoved >= 5) ? 1 : 0);
  out.exponent = removed - q;
  return true;
}

}  // namespace sdk::json
