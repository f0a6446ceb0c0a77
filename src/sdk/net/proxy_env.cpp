// Proxy selection for the command channel's dial, following the usual
// environment conventions of HTTP clients.

#include "sdk/net/proxy_env.h"
#include "sdk/core/address.h"
#include "sdk/core/text.h"
#include "sdk/os/socket.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sdk::proxy {
namespace {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  // Blank text has to return here: the substr below would throw when given npos as its start.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// An IP address as 16 bytes (IPv4 as IPv4-mapped IPv6).
std::optional<std::array<std::uint8_t, 16>> parseIP(const std::string& s) {
  return os::parseAddress(s);
}

bool isV4(const std::array<std::uint8_t, 16>& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool isLoopback(const std::array<std::uint8_t, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kOne, 16) == 0;
}

// "a.b.c.d/n" or "x::/n": whether `ip` lies in it. nullopt: not a CIDR.
std::optional<bool> cidrContains(const std::string& cidr, const std::array<std::uint8_t, 16>* ip) {
  std::size_t slash = cidr.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto net = parseIP(cidr.substr(0, slash));
  std::string bitsText = cidr.substr(slash + 1);
  if (!net || bitsText.empty() || bitsText.size() > 3 ||
      bitsText.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int bits = std::atoi(bitsText.c_str());
  bool v4 = cidr.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  if (ip == nullptr) return false;
  if (v4 != isV4(*ip)) return false;
  const std::size_t offset = v4 ? 96 : 0;
  for (std::size_t b = 0; b < static_cast<std::size_t>(bits); ++b) {
    const std::size_t i = offset + b;
    std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (i % 8));
    if (((*net)[i / 8] & m) != ((*ip)[i / 8] & m)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry exempts the destination.
bool entryMatches(const std::string& entry, const std::string& host, const std::string& port,
                  const std::optional<std::array<std::uint8_t, 16>>& ip) {
  if (std::optional<bool> in = cidrContains(entry, ip ? &*ip : nullptr)) return *in;
  // "name", "name:port", "[v6]" or "[v6]:port"; anything else is a name
  // that matches no host.
  address::HostPort hp = address::split(entry);
  std::string phost = entry;
  std::string pport;
  if (hp.ok() && (hp.hasPort || hp.bracketed)) {
    if (hp.host.empty()) return false;
    phost = hp.host;
    pport = hp.port;
  }
  if (auto pip = parseIP(phost)) return ip && *pip == *ip && (pport.empty() || pport == port);
  if (phost.empty()) return false;
  if (phost.starts_with("*.")) phost = phost.substr(1);
  bool matchHost = phost.front() != '.';
  if (matchHost) phost = "." + phost;
  bool hit = host.ends_with(phost) || (matchHost && host == phost.substr(1));
  return hit && (pport.empty() || pport == port);
}

std::string base64(const std::string& in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto octet = [&in](std::size_t at) { return std::uint32_t{static_cast<std::uint8_t>(in[at])}; };
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (octet(i) << 16) | (octet(i + 1) << 8) | octet(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kTable[(n >> s) & 63]);
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = octet(i) << 16;
    if (rest == 2) n |= octet(i + 1) << 8;
    out.push_back(kTable[(n >> 18) & 63]);
    out.push_back(kTable[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kTable[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// "[scheme://][user[:password]@]host[:port][/...]"; a proxy given without
// a scheme is a plain-HTTP proxy.
Result<Proxy> parseProxy(const std::string& text) {
  const address::Url url = address::parseUrl(text);
  const std::string scheme = url.hasScheme ? text::lowerAscii(url.scheme) : "http";
  if (scheme != "http") return {{}, Error("proxy: unknown scheme: " + scheme)};
  Proxy p;
  if (url.hasUserInfo) p.authorization = "Basic " + base64(text::percentDecode(url.userInfo));
  const address::HostPort& hp = url.hostPort;
  switch (hp.fault) {
    case address::Fault::none:
      p.host = hp.host;
      p.port = hp.hasPort ? hp.port : "80";
      break;
    case address::Fault::tooManyColons:
      // An IPv6 proxy written without brackets: the whole of it is the host.
      if (hp.bracketed) return {{}, Error("invalid proxy address")};
      p.host = url.authority;
      p.port = "80";
      break;
    default:
      return {{}, Error("invalid proxy address")};
  }
  if (p.host.empty() || !address::portNumber(p.port)) return {{}, Error("invalid proxy address")};
  return {std::move(p), {}};
}

}  // namespace

std::string getEnvAny(const char* a, const char* b) {
  for (const char* n : {a, b}) {
    const char* v = std::getenv(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

Environment fromProcess() {
  return Environment{getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("NO_PROXY", "no_proxy")};
}

bool useProxy(const std::string& noProxy, const std::string& rawHost, const std::string& port) {
  // Host and entries are both trimmed and lowercased, which makes the comparisons in entryMatches
  // ignore case.
  std::string host = text::lowerAscii(trim(rawHost));
  // Local destinations are settled before the list is read, so they bypass the proxy even when
  // NO_PROXY is empty.
  if (host == "localhost") return false;
  std::optional<std::array<std::uint8_t, 16>> ip = parseIP(host);
  if (ip && isLoopback(*ip)) return false;
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string entry = text::lowerAscii(trim(noProxy.substr(start, comma - start)));
    // Moves on before the `continue` below, or an empty entry would repeat forever. After the last
    // entry, start is size + 1 and the loop ends: for "a,b" it goes 0, 2, 4.
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entryMatches(entry, host, port, ip)) return false;
  }
  return true;
}

Result<std::optional<Proxy>> choose(const Environment& env, const std::string& host,
                                    const std::string& port) {
  // The exemption is checked before the proxy address is parsed, so a malformed HTTP_PROXY is no
  // error for a destination that does not use it.
  if (env.httpProxy.empty() || !useProxy(env.noProxy, host, port)) return {std::nullopt, {}};
  Result<Proxy> p = parseProxy(env.httpProxy);
  if (p.err) return {std::nullopt, p.err};
  return {std::move(p.value), {}};
}

}  // namespace sdk::proxy
