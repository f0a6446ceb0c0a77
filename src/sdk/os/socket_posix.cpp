/*
 * Maps the socket interface onto POSIX calls, with errno as the error channel: after -1 or false,
 * the caller must take lastError() before another call overwrites it. Both waits end in
 * pollPrecise(), since poll() only converts its limit. Nothing here retries after a signal;
 * callers sort the code with interrupted(), wouldBlock() and the like. No state is kept between
 * calls.
 */
#include "sdk/os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sdk::os {

void startSockets() {}

int pollPrecise(PollEntry* entries, std::size_t count, long long timeoutNs) {
  // The read loops wait on two entries per datagram: no allocation there.
  pollfd few[4];
  std::vector<pollfd> many;
  pollfd* fds = few;
  if (count > 4) {
    many.resize(count);
    fds = many.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    short ev = 0;
    if (entries[i].events & kReadable) ev |= POLLIN;
    if (entries[i].events & kWritable) ev |= POLLOUT;
    // ppoll() skips negative descriptors, as the entry promises.
    fds[i] = pollfd{entries[i].socket, ev, 0};
  }
  // 1500000000 ns becomes 1 s and 500000000 ns. A negative limit gives a meaningless value here,
  // but ppoll() then gets a null pointer and waits without end.
  timespec limit{static_cast<time_t>(timeoutNs / 1000000000),
                 static_cast<long>(timeoutNs % 1000000000)};
  int rc = ::ppoll(fds, count, timeoutNs < 0 ? nullptr : &limit, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    short got = 0;
    // On timeout or failure every revents is still overwritten with 0, so no stale bits survive
    // from an earlier wait.
    if (rc > 0) {
      if (fds[i].revents & POLLIN) got |= kReadable;
      if (fds[i].revents & POLLOUT) got |= kWritable;
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) got |= kFailed;
    }
    entries[i].revents = got;
  }
  return rc;
}

int poll(PollEntry* entries, std::size_t count, int timeoutMs) {
  // The LL factor widens before multiplying: 3000 ms is 3000000000 ns, too much for a 32-bit int.
  return pollPrecise(entries, count, timeoutMs < 0 ? -1 : timeoutMs * 1000000LL);
}

int lastError() {
  return errno;
}
bool interrupted(int err) {
  return err == EINTR;
}
bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}
bool connectionAborted(int err) {
  return err == ECONNABORTED;
}
bool outOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}
bool timedOut(int err) {
  // An expired SO_SNDTIMEO shows up as EAGAIN, so these codes overlap with wouldBlock().
  return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT;
}
bool notConnected(int err) {
  return err == ENOTCONN;
}

void closeSocket(Socket s) {
  if (s >= 0) ::close(s);
}

void ackPromptly(Socket s) {
#ifdef TCP_QUICKACK
  const int one = 1;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)s;
#endif
}

bool shutdownBoth(Socket s) {
  return ::shutdown(s, SHUT_RDWR) == 0;
}

bool shutdownSend(Socket s) {
  return ::shutdown(s, SHUT_WR) == 0;
}

Socket duplicateSocket(Socket s) {
  // On failure fcntl() returns -1, which is kNoSocket here.
  return ::fcntl(s, F_DUPFD_CLOEXEC, 0);
}

long sendSome(Socket s, const void* data, std::size_t size) {
  // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which by default ends the process;
  // this way it is EPIPE.
  return ::send(s, data, size, MSG_NOSIGNAL);
}

long recvSome(Socket s, void* buf, std::size_t size) {
  return ::recv(s, buf, size, 0);
}

long bytesWaiting(Socket s) {
  int n = 0;
  return ::ioctl(s, FIONREAD, &n) == 0 ? n : -1;
}

bool setNonBlocking(Socket s, bool on) {
  // Read first, so that the other status flags are written back unchanged.
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

bool limitUnacknowledged(Socket s, int seconds) {
  unsigned int ms = static_cast<unsigned int>(seconds) * 1000U;
  return ::setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0;
}

}  // namespace sdk::os
