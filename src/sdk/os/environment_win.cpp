/*
 * Reads the variable as UTF-16 into a buffer that grows until the value fits, then converts it to
 * UTF-8.
 */
#include <windows.h>

#include <string>

#include "sdk/os/environment.h"

namespace sdk::os {

std::optional<std::string> environmentValue(const std::string& name) {
  // Widens character by character, which is right for ASCII names only.
  std::wstring wideName(name.begin(), name.end());
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Zero is returned for an unset and for an empty variable alike; the error code, cleared
    // before the call, tells them apart.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A value of 300 characters returns 301 on the first pass and 300 on the second, which ends
    // the loop.
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(),
                          bytes, nullptr, nullptr);
  }
  return out;
}

}  // namespace sdk::os
