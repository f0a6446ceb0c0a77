#include "sdk/core/text.h"

#include "sdk/os/error_text.h"

namespace sdk::text {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 white-space character that starts (or ends) `s`, 0
// when there is none. Unicode's White_Space set, as the platform trims it.
std::size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (std::size_t n = is(seq)) return n;
  }
  // U+2000 .. U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A && static_cast<unsigned char>(s[2]) >= 0x80) {
    return 3;
  }
  return 0;
}

std::size_t spaceAtBack(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (spaceAtFront(tail) == n) return n;
  }
  return 0;
}

}  // namespace

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalSecret(std::string_view given, std::string_view secret) {
  // Every byte of `given` is compared, against the secret's bytes in turn
  // (an empty secret against a zero), and a length difference fails too.
  unsigned diff = given.size() == secret.size() ? 0U : 1U;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const unsigned char want =
        secret.empty() ? 0 : static_cast<unsigned char>(secret[i % secret.size()]);
    diff |= static_cast<unsigned>(static_cast<unsigned char>(given[i]) ^ want);
  }
  return diff == 0;
}

bool equalFold(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char n : name) {
    if (k >= key.size()) return false;
    const char want = lowerAscii(n);
    if (key.substr(k).starts_with("\xC5\xBF")) {
      if (want != 's') return false;
      k += 2;
    } else if (key.substr(k).starts_with("\xE2\x84\xAA")) {
      if (want != 'k') return false;
      k += 3;
    } else {
      if (lowerAscii(key[k]) != want) return false;
      ++k;
    }
  }
  return k == key.size();
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string errnoText(int err) {
  return os::errorText(err);
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace sdk::text
