#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"
#include "service/link.h"

// Opening the link to one acquisition station, and the orders sent on it.
namespace service {

// The network a station is reached on.
inline constexpr std::string_view kStationNetwork = "udp4";

// Resolves `addr` ("host:port") as `mode` (kStationNetwork) and opens the
// link. Errors: "resolve address failed: ..." or "dial UDP failed: ...".
sdk::Result<std::shared_ptr<Link>> openLink(std::string_view mode, std::string_view addr);

// Sends one order; a failed send is written to standard output as a plain
// line and not reported to the caller.
void execOrder(Link& link, std::string_view order);

// How long the start and stop exchanges wait for the station. A datagram,
// the order or its reply, can be lost on the way: after `perReply` without
// an answer the order is sent again, at most `resends` times, and a station
// that stays silent through all of them gives the empty reply.
struct ReplyWait {
  std::chrono::milliseconds perReply{3000};
  int resends = 3;
};

// A refused start fails with ErrorCode::Refused. A stop that got no reply
// fails with ErrorCode::Timeout, or with the code of the failed read that
// ended the wait (Closed for a closed link).
sdk::Error startBroadcastingData(Link& link, const ReplyWait& wait = {});
sdk::Error stopBroadcastingData(Link& link, const ReplyWait& wait = {});

// The order that starts the broadcasting.
inline constexpr std::string_view kStartOrder = "$A1,!";

// What an order got back: the next datagram, cut to the caller's buffer,
// or why none came.
struct Reply {
  std::size_t size = 0;   // bytes of the reply in the caller's buffer
  bool answered = false;  // a datagram came within the reply wait
  sdk::Error err;         // the failed read that ended the wait (link closed, ICMP error)
};

// Sends `order` and takes the next datagram, whatever it is, as its reply,
// sending the order again as `wait` says. The exchanges above keep the
// first 7 bytes of the reply; a caller that reads data from the same link
// passes a buffer for a whole datagram, so that data taken as the reply is
// not lost.
Reply awaitReply(Link& link, std::string_view order, const ReplyWait& wait, char* buf,
                 std::size_t cap);

// Whether a reply to the start order refuses to broadcast.
bool refusesStart(std::string_view reply);

// "$Q0!" .. "$Q12!".
std::vector<std::string> allQOrders();
void execAllQOrders(Link& link);

}  // namespace service
