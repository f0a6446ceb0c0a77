#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "sdk/os/console_out.h"

namespace sdk::os {
namespace {

// Resumes after interruptions and short writes (a single call in practice).
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int detail::writeStandard(bool error, std::string_view bytes) {
  return writeAll(error ? STDERR_FILENO : STDOUT_FILENO, bytes);
}

}  // namespace sdk::os
