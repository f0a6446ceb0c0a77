// Address discovery for the service registration and random identifiers.

#include "sdk/net/tools.h"
#include "sdk/core/text.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>

namespace sdk {
namespace {

struct Block {
  std::uint32_t net;
  std::uint32_t mask;
};

// An IPv4 address in host byte order. IPv4-mapped IPv6 texts count as the
// IPv4 address they carry, as the registry client's address rules have it.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped.data(), kMapped.size()) != 0) return std::nullopt;
  const std::uint8_t* b = v6.s6_addr + 12;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// The block "a.b.c.d/n" as network and mask.
Block parseBlock(const std::string& cidr) {
  std::size_t slash = cidr.find('/');
  int bits = std::stoi(cidr.substr(slash + 1));
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return Block{*parseIPv4(cidr.substr(0, slash)) & mask, mask};
}

const std::vector<Block>& blocks() {
  static const std::vector<Block> parsed = [] {
    std::vector<Block> out;
    for (const std::string& b : privateBlocks()) out.push_back(parseBlock(b));
    return out;
  }();
  return parsed;
}

bool isWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "[::]";
}

// Only true IPv4 addresses are candidates: an IPv6 address is never
// registered, even when it maps an IPv4 one.
bool isPlainIPv4(const std::string& text) {
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

}  // namespace

const std::vector<std::string>& privateBlocks() {
  static const std::vector<std::string> list = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                "100.64.0.0/10"};
  return list;
}

bool isPrivateIP(std::string_view ip) {
  std::optional<std::uint32_t> addr = parseIPv4(ip);
  if (!addr) return false;
  for (const Block& b : blocks()) {
    if ((*addr & b.mask) == b.net) return true;
  }
  return false;
}

Result<std::vector<std::string>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {{}, Error(text::errnoText(errno))};
  }
  std::vector<std::string> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return {std::move(out), {}};
}

Result<std::string> extract(const std::string& host) {
  if (!isWildcard(host)) return {host, {}};
  return extract(host, interfaceAddresses());
}

Result<std::string> extract(const std::string& host,
                            const Result<std::vector<std::string>>& interfaces) {
  if (!isWildcard(host)) return {host, {}};
  if (interfaces.err) {
    return {{}, Error("Failed to get interface addresses! Err: " + interfaces.err.text())};
  }
  for (const std::string& addr : interfaces.value) {
    if (addr.empty() || !isPlainIPv4(addr)) continue;
    if (isPrivateIP(addr)) return {addr, {}};
  }
  return {{}, Error("No private IP address found, and explicit IP not provided")};
}

std::string GetRandomString(int n) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  if (n > 0) out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(kAlphabet[pick(gen)]);
  return out;
}

}  // namespace sdk
