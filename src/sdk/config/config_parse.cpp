// The two text readers of the configuration: the INI reader and the
// integer literal reader.

#include <limits>
#include <string>
#include <string_view>

#include "sdk/config/config.h"
#include "sdk/core/text.h"

namespace sdk::config {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Trim, cut the comment, trim again, drop one pair of enclosing quotes.
std::string cleanValue(std::string_view v) {
  v = trim(v);
  std::size_t comment = v.find_first_of("#;");
  if (comment != std::string_view::npos) v = trim(v.substr(0, comment));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// The error names the line only: a malformed line may hold a secret.
Error lineError(std::size_t lineNo, std::string_view what) {
  return Error(ErrorCode::Config, "ini: line " + std::to_string(lineNo) + ": " + std::string(what));
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores must stand between digits; a base prefix counts as a digit,
// so "0x_1F" is allowed and "_1", "1_", "1__0" are not.
bool underscoresOk(std::string_view s, bool hasPrefix) {
  char saw = hasPrefix ? '0' : '^';
  for (char c : s) {
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      saw = '0';  // anything else is checked as a digit later
    }
  }
  return saw != '_';
}

// Reads an unsigned literal with optional base prefix; false on any fault,
// overflow included.
bool parseMagnitude(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  bool hasPrefix = false;
  std::string_view digits = s;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      hasPrefix = true;
      digits = s.substr(2);
    } else {
      base = 8;  // a lone leading zero: octal, and the zero is a digit
      digits = s.substr(1);
      hasPrefix = true;
    }
  }
  if (!underscoresOk(digits, hasPrefix)) return false;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return false;
    if (v > (kMax - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

Result<IniSections> parseIni(std::string_view text) {
  IniSections sections;
  std::string section = "default";
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark
  std::size_t lineNo = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos)
        return {{}, lineError(lineNo, "unclosed section header")};
      std::string_view rest = trim(line.substr(close + 1));
      if (!rest.empty() && rest.front() != '#' && rest.front() != ';') {
        return {{}, lineError(lineNo, "text after the section header")};
      }
      std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) return {{}, lineError(lineNo, "empty section name")};
      section = text::lowerAscii(name);
      sections[section];  // an empty section still exists
      continue;
    }
    std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return {{}, lineError(lineNo, "neither '=' nor ':' separates a key from a value")};
    }
    std::string_view name = trim(line.substr(0, sep));
    if (name.empty()) return {{}, lineError(lineNo, "empty key name")};
    sections[section][text::lowerAscii(name)] = cleanValue(line.substr(sep + 1));
  }
  return {std::move(sections), {}};
}

std::int64_t parseIntLiteral(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t mag = 0;
  if (!parseMagnitude(text, mag)) return 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (mag > kLimit) return 0;
    return mag == kLimit ? std::numeric_limits<std::int64_t>::min()
                         : -static_cast<std::int64_t>(mag);
  }
  if (mag >= kLimit) return 0;
  return static_cast<std::int64_t>(mag);
}

}  // namespace sdk::config
