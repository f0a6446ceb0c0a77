#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sdk/os/wake.h"

namespace sdk::os {

Wake::~Wake() {
  if (handle_ >= 0) ::close(handle_);
}

int Wake::open() {
  handle_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return handle_ < 0 ? errno : 0;
}

void Wake::signal() {
  std::uint64_t one = 1;
  // An eventfd counter cannot overflow from a few adds.
  [[maybe_unused]] ssize_t n = ::write(handle_, &one, sizeof one);
}

void Wake::clear() {
  std::uint64_t count = 0;
  // Reading an eventfd takes its whole counter at once.
  [[maybe_unused]] ssize_t n = ::read(handle_, &count, sizeof count);
}

}  // namespace sdk::os
