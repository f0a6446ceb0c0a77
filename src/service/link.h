#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/core/mutex.h"
#include "sdk/os/socket.h"
#include "sdk/os/udp_link.h"
#include "sdk/os/wake.h"

// The socket to one acquisition station.
namespace service {

// A connected IPv4 UDP socket. Sends and one blocking reader may run at
// the same time on different threads. close() wakes a blocked read; that
// read, every later read and every later close fail with ErrorCode::Closed
// and a text that contains "use of closed network connection".
class Link {
 public:
  // A socket connected to `remote`. Errors: "dial UDP failed: dial udp4 ...".
  static sdk::Result<std::shared_ptr<Link>> open(const sdk::os::Ipv4Endpoint& remote);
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

}  // namespace service
