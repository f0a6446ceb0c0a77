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

}  // namespace sdk::text
