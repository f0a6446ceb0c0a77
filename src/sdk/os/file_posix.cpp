#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/os/file.h"

namespace sdk::os {
namespace {

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileRead readWholeFile(const std::filesystem::path& path, std::string& out, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return {errno, true};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return {errno, false};
  if (!S_ISREG(st.st_mode)) return {0, false, FileRead::Refused::NotRegular};
  std::size_t taken = 0;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, false};
    if (n == 0) break;
    taken += static_cast<std::size_t>(n);
    if (taken > maxBytes) return {0, false, FileRead::Refused::TooLarge};
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace sdk::os
