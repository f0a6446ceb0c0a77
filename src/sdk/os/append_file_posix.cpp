#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/os/append_file.h"

namespace sdk::os {

int AppendFile::open(const std::filesystem::path& path) {
  close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  handle_ = fd;
  return 0;
}

int AppendFile::write(std::string_view bytes) {
  if (!isOpen()) return EBADF;
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int AppendFile::sync() {
  if (!isOpen()) return EBADF;
  return ::fdatasync(static_cast<int>(handle_)) == 0 ? 0 : errno;
}

void AppendFile::close() {
  if (!isOpen()) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

int syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

bool isDiskFull(int code) {
  return code == ENOSPC || code == EDQUOT;
}

}  // namespace sdk::os
