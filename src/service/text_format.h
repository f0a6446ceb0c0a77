#pragma once

#include <cstdio>
#include <string>

namespace service {

// printf into a string, for the device's fixed message texts.
template <class... A>
std::string format(const char* fmt, A... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

}  // namespace service
