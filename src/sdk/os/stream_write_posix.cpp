/*
 * Sends gathered buffers with one sendmsg() call and sets up blocking sends with a time limit. A
 * short count may end in the middle of a buffer, so the caller has to resume from that byte.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <vector>

#include "sdk/os/stream_write.h"

namespace sdk::os {

long writeVector(Socket s, const ConstBuffer* buffers, std::size_t count) {
  // The publish path gathers up to 64 packets per call: no allocation there.
  iovec iov[64];
  std::vector<iovec> many;
  iovec* v = iov;
  if (count > 64) {
    many.resize(count);
    v = many.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = {const_cast<void*>(buffers[i].data), buffers[i].size};
  }
  msghdr msg{};
  msg.msg_iov = v;
  msg.msg_iovlen = count;
  return ::sendmsg(s, &msg, MSG_NOSIGNAL);
}

bool blockWithSendTimeout(Socket s, int ms) {
  if (!setNonBlocking(s, false)) return false;
  // 1500 ms becomes 1 s and 500000 us; the microseconds have to stay below one million.
  timeval limit{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return true;
}

}  // namespace sdk::os
