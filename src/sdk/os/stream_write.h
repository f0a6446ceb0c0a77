#pragma once

#include <cstddef>

#include "sdk/os/socket.h"

// Writes on a connected stream socket that a caller encodes itself.
namespace sdk::os {

struct ConstBuffer {
  const void* data;
  std::size_t size;
};

// Writes as much of the buffers, in order, as the socket takes in one
// call; the count written, or -1 with lastError().
long writeVector(Socket s, const ConstBuffer* buffers, std::size_t count);

// Makes the socket block on sends, each giving up after `ms` with a
// timedOut() error, so that the caller regains control that often. False
// (the socket left as it was) where a send that gives up leaves the socket
// unusable: the caller keeps waiting with poll() there.
bool blockWithSendTimeout(Socket s, int ms);

}  // namespace sdk::os
