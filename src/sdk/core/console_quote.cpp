#include "sdk/core/console_quote.h"

#include "sdk/core/utf8.h"

#include <cstdint>
#include <iterator>

namespace sdk::console {
namespace {

struct Range {
  char32_t lo, hi;
};

// Code points above U+007F that are not printable: controls, format
// characters, private use and every space but U+0020 (Unicode categories
// Cc, Cf, Co, Zs, Zl, Zp), plus the noncharacters. Unassigned code points
// count as printable: they cannot be told apart without the full tables.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& range : kNonPrintable) {
    if (r < range.lo) return true;  // the table is sorted
    if (r <= range.hi) return false;
  }
  return true;
}

bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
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
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x20 || r == 0x7F) {
    appendHex(out, 'x', r, 2);
  } else if (r < 0x10000) {
    appendHex(out, 'u', r, 4);
  } else {
    appendHex(out, 'U', r, 8);
  }
}

}  // namespace

bool needsQuoting(std::string_view s) {
  for (char c : s) {
    if (!isBare(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    std::size_t n = utf8::decode(s, i, r);
    if (n == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      appendEscapedRune(out, r);
    }
    i += n;
  }
  out += '"';
}

}  // namespace sdk::console
