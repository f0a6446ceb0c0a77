// Address discovery for the service registration and random identifiers.

#include "sdk/net/tools.h"
#include "sdk/core/text.h"
#include "sdk/os/interfaces.h"
#include "sdk/os/socket.h"

#include <array>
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
  auto ip = os::parseAddress(std::string(text));
  if (!ip) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->data(), kMapped.data(), kMapped.size()) != 0) return std::nullopt;
  const std::uint8_t* b = ip->data() + 12;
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
  // Every IPv6 text has a colon; no IPv4 text has one.
  return text.find(':') == std::string::npos && os::parseAddress(text).has_value();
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
  std::vector<std::string> out;
  if (int err = os::interfaceAddresses(out)) return {{}, Error(text::errnoText(err))};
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
