#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/mutex.h"
#include "sdk/os/socket.h"
#include "sdk/os/wake.h"

// The link to one acquisition station and the orders sent on it.
namespace service {

// A connected IPv4 UDP socket. Sends and one blocking reader may run at
// the same time on different threads. close() wakes a blocked read; that
// read, every later read and every later close fail with a text that
// contains "use of closed network connection".
class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one whole datagram.
  sdk::Error send(std::string_view bytes);
  // Waits without limit for the next datagram; copies at most `cap` bytes of
  // it into `buf` and returns the count copied.
  sdk::Result<std::size_t> read(char* buf, std::size_t cap);
  // The same, waiting at most `limit`; when it runs out `timedOut` is set
  // and the result is 0 with no error.
  sdk::Result<std::size_t> read(char* buf, std::size_t cap, std::chrono::milliseconds limit,
                                bool& timedOut);
  sdk::Error close() EXCLUDES(mu_);

  const std::string& localAddress() const { return local_; }
  // Datagrams the kernel dropped on this socket because its receive buffer
  // was full; 0 once the link is closed, nullopt where the system does not
  // tell.
  std::optional<std::uint64_t> kernelDrops();
  const std::string& remoteAddress() const { return remote_; }

 private:
  friend sdk::Result<std::shared_ptr<Link>> getConn(std::string_view mode, std::string_view addr);
  Link(sdk::os::Socket socket, std::unique_ptr<sdk::os::Wake> wake);
  sdk::Error opError(const char* op, int err) const;
  // read() up to `deadline` (none: no limit).
  sdk::Result<std::size_t> readUntil(char* buf, std::size_t cap,
                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                     bool& timedOut);
  sdk::Error closedError(const char* op) const;
  // Every use of the descriptors is bracketed by enter()/leave(), so that
  // close() never pulls a descriptor from under a waiting reader or sender:
  // the last one to leave a closed link releases them.
  bool enter() EXCLUDES(mu_);
  void leave() EXCLUDES(mu_);
  void releaseLocked() REQUIRES(mu_);

  const sdk::os::Socket socket_;
  std::unique_ptr<sdk::os::Wake> wake_;  // close() signals it to end a waiting read
  std::string local_;
  std::string remote_;
  sdk::Mutex mu_;
  int users_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

// Resolves `addr` ("host:port") as `mode` ("udp4") and opens a connected
// socket. Errors: "resolve address failed: ..." or "dial UDP failed: ...".
sdk::Result<std::shared_ptr<Link>> getConn(std::string_view mode, std::string_view addr);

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
