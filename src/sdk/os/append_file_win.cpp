#include <windows.h>

#include "sdk/os/append_file.h"

namespace sdk::os {
namespace {

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

int AppendFile::open(const std::filesystem::path& path) {
  close();
  // FILE_APPEND_DATA alone: every write lands at the end, as O_APPEND.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return 0;
}

int AppendFile::write(std::string_view bytes) {
  if (!isOpen()) return ERROR_INVALID_HANDLE;
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(asHandle(handle_), bytes.data(), chunk, &n, nullptr)) {
      return static_cast<int>(::GetLastError());
    }
    if (n == 0) return ERROR_DISK_FULL;
    bytes.remove_prefix(n);
  }
  return 0;
}

int AppendFile::sync() {
  if (!isOpen()) return ERROR_INVALID_HANDLE;
  return ::FlushFileBuffers(asHandle(handle_)) ? 0 : static_cast<int>(::GetLastError());
}

void AppendFile::close() {
  if (!isOpen()) return;
  ::CloseHandle(asHandle(handle_));
  handle_ = kNone;
}

// NTFS keeps its directory entries in its journal: nothing to sync.
int syncFolder(const std::filesystem::path&) {
  return 0;
}

bool isDiskFull(int code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

}  // namespace sdk::os
