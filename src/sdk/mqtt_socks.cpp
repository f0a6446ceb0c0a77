// The SOCKS5 proxy for the broker connection, as the environment names it
// in all_proxy (ALL_PROXY first), unless NO_PROXY exempts the broker.

#include <cctype>
#include <cstdlib>
#include <string>

#include "sdk/mqtt_session.h"
#include "sdk/proxy_env.h"

namespace sdk {
namespace {

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string lowerCase(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// -1 marks a character that is no hex digit; unescape checks for it before it combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent-decoding of the user part; a broken escape stays as written.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a trailing "%" or "%4" is copied as it is. "%41"
    // becomes 4 * 16 + 1 = 65, "A", and the index skips the two digits.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "socks5://[user[:password]@]host[:port][/...]"; anything else is no
// SOCKS5 proxy, and the broker is dialed directly.
std::optional<SocksProxy> parseSocksUrl(const std::string& url) {
  std::string rest;
  for (const char* scheme : {"socks5://", "socks5h://"}) {
    // substr stops at the end of a short url, so an empty or cut-off value simply fails to match.
    if (lowerCase(url.substr(0, std::string(scheme).size())) == scheme) {
      rest = url.substr(std::string(scheme).size());
    }
  }
  if (rest.empty()) return std::nullopt;
  rest = rest.substr(0, rest.find('/'));
  SocksProxy p;
  // Searching from the right lets a password hold a raw "@". The user part is split before
  // unescape, so "a%3Ab:c" is user "a:b" with password "c".
  if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t colon = user.find(':');
    p.user = unescape(user.substr(0, colon));
    if (colon != std::string::npos) p.password = unescape(user.substr(colon + 1));
  }
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    // The host is stored without its brackets; "[]" gives an empty host, which is refused below.
    p.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else {
    std::size_t colon = rest.rfind(':');
    p.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  if (!port.empty()) {
    // The length and digit checks come before std::stoi, which would throw on text or on a number
    // too large for int.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    p.port = std::stoi(port);
    if (p.port < 1 || p.port > 65535) return std::nullopt;
  }
  return p;
}

}  // namespace

std::optional<SocksProxy> socksProxyFor(const std::string& brokerHost, std::int64_t brokerPort) {
  // No usable proxy URL and an exempted broker give the same result, nullopt, so the caller cannot
  // tell them apart.
  std::optional<SocksProxy> p = parseSocksUrl(envAny("ALL_PROXY", "all_proxy"));
  if (!p) return std::nullopt;
  if (!proxy::useProxy(envAny("NO_PROXY", "no_proxy"), brokerHost, std::to_string(brokerPort))) {
    return std::nullopt;
  }
  return p;
}

}  // namespace sdk
