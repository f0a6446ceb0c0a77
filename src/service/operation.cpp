#include "service/operation.h"

#include <charconv>
#include <cstdint>

#include "sdk/core/console.h"
#include "sdk/os/console_out.h"
#include "sdk/os/udp_link.h"

namespace service {
namespace {

// Splits "host:port" at its last colon; a bracketed host loses its brackets.
sdk::Result<sdk::os::Ipv4Endpoint> resolveUdp4(std::string_view mode, std::string_view addr) {
  const std::string where = "address " + std::string(addr) + ": ";
  if (mode != "udp4" && mode != "udp") {
    return {{}, sdk::Error("unknown network " + std::string(mode))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {{}, sdk::Error(where + "missing port in address")};
  std::string_view host = addr.substr(0, colon);
  std::string_view portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) {
    return {{}, sdk::Error(where + "too many colons in address")};
  }
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return {{}, sdk::Error(where + "invalid port")};
  }
  sdk::os::Ipv4Endpoint ep;
  ep.port = static_cast<std::uint16_t>(port);
  if (host.empty()) {
    // No host means this machine.
    ep.address = 0x7f000001;
    return {ep, {}};
  }
  const std::string hostText(host);
  std::string why;
  auto found = sdk::os::lookupIPv4(hostText, why);
  if (!found) return {{}, sdk::Error("lookup " + hostText + ": " + why)};
  ep.address = *found;
  return {ep, {}};
}

}  // namespace

sdk::Result<std::shared_ptr<Link>> openLink(std::string_view mode, std::string_view addr) {
  auto resolved = resolveUdp4(mode, addr);
  if (resolved.err) return {nullptr, sdk::Error("resolve address failed: " + resolved.err.text())};
  return Link::open(resolved.value);
}

void execOrder(Link& link, std::string_view order) {
  if (auto err = link.send(order)) sdk::os::writeStdout(err.text() + "\n");
}

// A failed read (the link closed) or a station silent through every resend
// leaves the reply unanswered.
Reply awaitReply(Link& link, std::string_view order, const ReplyWait& wait, char* buf,
                 std::size_t cap) {
  execOrder(link, order);
  for (int sent = 1;; ++sent) {
    bool timedOut = false;
    auto r = link.read(buf, cap, wait.perReply, timedOut);
    if (r.err) return {0, false, r.err};
    if (!timedOut) return {r.value, true, {}};
    if (sent > wait.resends) {
      sdk::console::debug("no reply to", order, "after", sent, "orders");
      return {};
    }
    sdk::console::debug("no reply to", order, "in time, sending it again");
    execOrder(link, order);
  }
}

bool refusesStart(std::string_view reply) {
  return reply == "$E183!";
}

namespace {

// The reply's first 7 bytes; empty when none came.
std::string exchange(Link& link, std::string_view order, const ReplyWait& wait) {
  char buf[7];
  Reply r = awaitReply(link, order, wait, buf, sizeof buf);
  return r.answered ? std::string(buf, r.size) : std::string();
}

}  // namespace

sdk::Error startBroadcastingData(Link& link, const ReplyWait& wait) {
  std::string reply = exchange(link, kStartOrder, wait);
  if (refusesStart(reply)) {
    return sdk::Error("start data broadcasting failed with code:  " + reply + "\n");
  }
  return {};
}

sdk::Error stopBroadcastingData(Link& link, const ReplyWait& wait) {
  std::string reply = exchange(link, "$A0,!", wait);
  if (reply == "$E184") {
    sdk::console::debug("successfully stop broadcasting");
    return {};
  }
  if (reply == "$E185!") {
    sdk::console::debug("successfully stop broadcasting with code E185");
    return {};
  }
  return sdk::Error("stop data broadcasting failed with code:  " + reply + "\n");
}

std::vector<std::string> allQOrders() {
  std::vector<std::string> orders;
  orders.reserve(13);
  for (int i = 0; i <= 12; ++i) orders.push_back("$Q" + std::to_string(i) + "!");
  return orders;
}

void execAllQOrders(Link& link) {
  for (const auto& order : allQOrders()) execOrder(link, order);
}

}  // namespace service
