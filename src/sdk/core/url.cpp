// URL text rules shared by the host.

#include "sdk/core/url.h"

namespace sdk::url {
namespace {

bool keptInQueryValue(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escapeQueryValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInQueryValue(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

Span userInfoPassword(std::string_view text) {
  std::size_t start = 0;
  if (std::size_t sep = text.find("://"); sep != std::string_view::npos) start = sep + 3;
  // The last "@" ends the user-info: a password typed with a raw "@" in it
  // still counts whole.
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {};
  return {colon + 1, at - colon - 1};
}

}  // namespace sdk::url
