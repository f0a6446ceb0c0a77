#pragma once

#include <cstdint>

// The shortest decimal digits of a double, for the common case of the JSON
// writer: a 32-bit sample widened to 64 bits on its way to the platform.
namespace sdk::json {

// value = digits x 10^exponent, digits without a sign.
struct ShortestDigits {
  std::uint64_t digits = 0;
  int exponent = 0;
};

// The digits std::to_chars gives for `d` (the shortest that read back as
// `d`, the nearest of them to it), when `d` holds a float's value and its
// magnitude is in [2^-19, 2^24) (whole or not); false for any other value, which the
// caller formats the general way. Exact integer arithmetic, no tables.
bool widenedFloatDigits(double d, ShortestDigits& out);

// Writes the decimal digits of `v` so that they end just before `end` and
// returns where they begin (at most 20 bytes before `end`). Eight digits at
// a time in independent pairs: a sample's 16 or 17 digits would otherwise
// wait on a chain of divisions.
char* writeDigitsBefore(std::uint64_t v, char* end);

}  // namespace sdk::json
