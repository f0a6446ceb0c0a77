#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "sdk/os/file.h"

namespace sdk::os {

FileRead readWholeFile(const std::filesystem::path& path, std::string& out, std::size_t maxBytes) {
  // "N": not inherited by child processes.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::_wfopen(path.c_str(), L"rbN"), &std::fclose);
  if (!f) {
    // Windows refuses to open a folder as a file ("permission denied"):
    // name it for what it is, as the POSIX build does.
    const int err = errno;
    struct _stat64 st {};
    if (::_wstat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
      return {0, false, FileRead::Refused::NotRegular};
    }
    return {err, true};
  }
  struct _stat64 st {};
  if (::_fstat64(::_fileno(f.get()), &st) != 0) return {errno, false};
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return {0, false, FileRead::Refused::NotRegular};
  std::size_t taken = 0;
  char buf[8192];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    taken += n;
    if (taken > maxBytes) return {0, false, FileRead::Refused::TooLarge};
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return {errno != 0 ? errno : EIO, false};
  return {};
}

}  // namespace sdk::os
