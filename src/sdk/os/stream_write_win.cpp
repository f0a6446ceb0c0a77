#include <winsock2.h>

#include <vector>

#include "sdk/os/stream_write.h"

namespace sdk::os {

long writeVector(Socket s, const ConstBuffer* buffers, std::size_t count) {
  std::vector<WSABUF> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    v[i].buf = static_cast<char*>(const_cast<void*>(buffers[i].data));
    v[i].len = static_cast<ULONG>(buffers[i].size);
  }
  DWORD sent = 0;
  if (::WSASend(static_cast<SOCKET>(s), v.data(), static_cast<DWORD>(count), &sent, 0, nullptr,
                nullptr) != 0) {
    return -1;
  }
  return static_cast<long>(sent);
}

bool blockWithSendTimeout(Socket, int) {
  // A send that times out leaves a Windows socket in an undefined state.
  return false;
}

}  // namespace sdk::os
