#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sdk/os/error_text.h"

namespace sdk::os {
namespace {

struct Known {
  int code;
  const char* text;
};

// Socket errors in the words of the other build, so that a log line or a
// reply reads the same whichever system the driver runs on.
constexpr Known kKnown[] = {
    {WSAECONNREFUSED, "connection refused"},
    {WSAECONNRESET, "connection reset by peer"},
    {WSAETIMEDOUT, "connection timed out"},
    {WSAENETUNREACH, "network is unreachable"},
    {WSAEHOSTUNREACH, "no route to host"},
    {WSAEADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, "cannot assign requested address"},
    {WSAECONNABORTED, "software caused connection abort"},
    {WSAEACCES, "permission denied"},
    {WSAEMFILE, "too many open files"},
    {WSAENOBUFS, "no buffer space available"},
    {WSAEWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINPROGRESS, "operation now in progress"},
    {WSAENOTCONN, "transport endpoint is not connected"},
    {WSAEMSGSIZE, "message too long"},
    {WSAENETDOWN, "network is down"},
    {WSAEHOSTDOWN, "host is down"},
    {WSAENETRESET, "network dropped connection on reset"},
    {WSAEAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEINVAL, "invalid argument"},
    {WSAENOTSOCK, "socket operation on non-socket"},
    {WSAESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {WSAEINTR, "interrupted system call"},
    {WSAHOST_NOT_FOUND, "name or service not known"},
    {WSATRY_AGAIN, "temporary failure in name resolution"},
    {WSANO_RECOVERY, "non-recoverable failure in name resolution"},
    {WSANO_DATA, "no address associated with hostname"},
    // The POSIX errno values mingw-w64 adds (above the C runtime's own),
    // which the runtime has no text for.
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset by peer"},
    {ETIMEDOUT, "connection timed out"},
    {ENETUNREACH, "network is unreachable"},
    {EHOSTUNREACH, "no route to host"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ECONNABORTED, "software caused connection abort"},
    {ENOBUFS, "no buffer space available"},
    {EWOULDBLOCK, "resource temporarily unavailable"},
    {EINPROGRESS, "operation now in progress"},
    {ENOTCONN, "transport endpoint is not connected"},
    {EMSGSIZE, "message too long"},
    {ENOTSOCK, "socket operation on non-socket"},
};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The system's own message, in English where the system has it.
std::string systemMessage(int code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0 || buf == nullptr) return "error " + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L'.')) --n;
  int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), bytes, nullptr,
                          nullptr);
  }
  ::LocalFree(buf);
  return out;
}

}  // namespace

std::string errorText(int code) {
  for (const Known& k : kKnown) {
    if (k.code == code) return k.text;
  }
  // The C library's errno values are small; Winsock and system codes are not.
  if (code > 0 && code < 200) {
    char buf[256] = {};
    if (strerror_s(buf, sizeof buf, code) == 0) return lowerFirst(buf);
  }
  return lowerFirst(systemMessage(code));
}

std::string lookupErrorText(int code) {
  // getaddrinfo reports Winsock codes, worded above as on Linux.
  return errorText(code);
}

}  // namespace sdk::os
