#include <cerrno>
#include <cstdio>

#include "sdk/os/file.h"

namespace sdk::os {

FileRead readWholeFile(const std::filesystem::path& path, std::string& out) {
  // "N": not inherited by child processes.
  std::FILE* f = ::_wfopen(path.c_str(), L"rbN");
  if (f == nullptr) return {errno, true};
  char buf[8192];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  int err = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  return {err, false};
}

}  // namespace sdk::os
