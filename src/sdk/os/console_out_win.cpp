#include <windows.h>

#include <cerrno>
#include <string>

#include "sdk/os/console_out.h"

namespace sdk::os {
namespace {

// The errno value of a failed write, as the contract of this header has it
// on every system: Windows' own codes overlap errno's small numbers, so
// they cannot be passed on as they are.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// A console shows UTF-16 whatever its code page, so a console gets the
// text converted; a pipe or a file gets the UTF-8 bytes as they are.
int writeAll(DWORD which, std::string_view data) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return EBADF;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, data.data(), static_cast<int>(data.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
      ::MultiByteToWideChar(CP_UTF8, 0, data.data(), static_cast<int>(data.size()), wide.data(), n);
    }
    std::wstring_view rest(wide);
    while (!rest.empty()) {
      DWORD done = 0;
      if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &done, nullptr)) {
        return errnoOf(::GetLastError());
      }
      rest.remove_prefix(done);
    }
    return 0;
  }
  while (!data.empty()) {
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) {
      return errnoOf(::GetLastError());
    }
    data.remove_prefix(done);
  }
  return 0;
}

}  // namespace

int detail::writeStandard(bool error, std::string_view bytes) {
  return writeAll(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, bytes);
}

}  // namespace sdk::os
