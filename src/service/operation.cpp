#include "service/operation.h"

#include <cstdint>

#include "sdk/core/address.h"
#include "sdk/core/console.h"
#include "sdk/os/console_out.h"
#include "sdk/os/udp_link.h"

namespace service {
namespace {

// "host:port" or "[host]:port"; the host must be an IPv4 one.
sdk::Result<sdk::os::Ipv4Endpoint> resolveUdp4(std::string_view mode, std::string_view addr) {
  const std::string where = "address " + std::string(addr) + ": ";
  if (mode != "udp4" && mode != "udp") {
    return {{}, sdk::Error("unknown network " + std::string(mode))};
  }
  const sdk::address::HostPort hp = sdk::address::split(addr);
  if (hp.fault == sdk::address::Fault::unclosedBracket) {
    return {{}, sdk::Error(where + "missing ']' in address")};
  }
  if (hp.fault == sdk::address::Fault::tooManyColons ||
      hp.host.find(':') != std::string_view::npos) {
    return {{}, sdk::Error(where + "too many colons in address")};
  }
  if (!hp.ok() || !hp.hasPort) return {{}, sdk::Error(where + "missing port in address")};
  const std::string_view host = hp.host;
  std::optional<std::uint16_t> port = sdk::address::portNumber(hp.port);
  if (!port) return {{}, sdk::Error(where + "invalid port")};
  sdk::os::Ipv4Endpoint ep;
  ep.port = *port;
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
  // A failed send is only printed; callers get no result, and awaitReply goes on to wait as usual.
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
    // With resends at 2 the order goes out three times: the timeouts at sent 1 and 2 send it
    // again, the one at 3 gives up.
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

// The reply's first 7 bytes; empty when none came, with why: the failed
// read's error, or a time-out after every resend.
sdk::Result<std::string> exchange(Link& link, std::string_view order, const ReplyWait& wait) {
  // 7 bytes: one more than the longest code we recognise ("$E183!",
  // "$E185!"), so that a longer datagram (a data packet arriving while the
  // station still broadcasts) can never equal one of them.
  char buf[7];
  Reply r = awaitReply(link, order, wait, buf, sizeof buf);
  if (r.answered) return {std::string(buf, r.size), {}};
  return {{}, r.err ? r.err : sdk::Error(sdk::ErrorCode::Timeout, "no reply in time")};
}

}  // namespace

sdk::Error startBroadcastingData(Link& link, const ReplyWait& wait) {
  const std::string reply = exchange(link, kStartOrder, wait).value;
  if (refusesStart(reply)) {
    return sdk::Error(sdk::ErrorCode::Refused,
                      "start data broadcasting failed with code:  " + reply + "\n");
  }
  return {};
}

sdk::Error stopBroadcastingData(Link& link, const ReplyWait& wait) {
  const sdk::Result<std::string> r = exchange(link, "$A0,!", wait);
  const std::string& reply = r.value;
  // The stations acknowledge a stop with "$E184" without the closing '!'
  // that frames every other reply, and some with a framed "$E185!"; both
  // are compared whole, so "$E184!" or an unframed "$E185" is no success.
  if (reply == "$E184") {
    sdk::console::debug("successfully stop broadcasting");
    return {};
  }
  if (reply == "$E185!") {
    sdk::console::debug("successfully stop broadcasting with code E185");
    return {};
  }
  return sdk::Error(r.err ? r.err.code() : sdk::ErrorCode::Other,
                    "stop data broadcasting failed with code:  " + reply + "\n");
}

std::vector<std::string> allQOrders() {
  std::vector<std::string> orders;
  orders.reserve(13);
  for (int i = 0; i <= 12; ++i) orders.push_back("$Q" + std::to_string(i) + "!");
  return orders;
}

void execAllQOrders(Link& link) {
  // Does not wait between orders; the replies are left to whoever reads the link.
  for (const auto& order : allQOrders()) execOrder(link, order);
}

}  // namespace service
