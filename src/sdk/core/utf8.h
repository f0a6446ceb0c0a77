#pragma once

#include <cstddef>
#include <string_view>

namespace sdk::utf8 {

// Decodes the UTF-8 sequence at s[i] into `r`. Returns its length, or 0 when
// the byte there does not start a valid sequence: overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences are all
// invalid, so each of their bytes is treated on its own.
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cont = b(i + k);
    if (cont < (k == 1 ? lo : 0x80) || cont > (k == 1 ? hi : 0xBF)) return 0;
    r = (r << 6) | (cont & 0x3F);
  }
  return n;
}

inline std::size_t sequenceLength(std::string_view s, std::size_t i) {
  char32_t r;
  return decode(s, i, r);
}

}  // namespace sdk::utf8
