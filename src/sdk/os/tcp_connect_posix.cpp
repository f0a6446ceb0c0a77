/*
 * Connects to one address within the deadline: the connect is started, poll() waits for it to end,
 * and err carries the result to a common exit. There 0 hands the descriptor to the caller, while
 * another value is recorded in the outcome and the descriptor closed.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sdk/os/error_text.h"
#include "sdk/os/tcp_connect_one.h"

namespace sdk::os::detail {

using Clock = std::chrono::steady_clock;

// One address tried: a non-blocking connect bounded by the deadline.
Socket connectOne(const addrinfo* a, Clock::time_point deadline, TcpDialed& out) {
  int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    out.timedOut = false;
    out.why = errorText(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int err = 0;
  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A deadline already past gives a negative remainder, which poll() would take as no limit; 0
      // makes it a single check.
      int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      socklen_t len = sizeof err;
      // Readiness only means that the connect has ended. SO_ERROR tells how, replacing EINPROGRESS
      // in err with 0 or the real error.
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err == 0) return fd;
  out.timedOut = err == ETIMEDOUT;
  out.why = out.timedOut ? std::string() : errorText(err);
  ::close(fd);
  return -1;
}

}  // namespace sdk::os::detail
