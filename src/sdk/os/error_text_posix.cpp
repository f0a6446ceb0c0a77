#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sdk/os/error_text.h"

namespace sdk::os {
namespace {

// The two kinds of strerror_r: the GNU one returns the text, the POSIX one
// fills the buffer.
[[maybe_unused]] const char* pick(const char* gnu, const char*) {
  return gnu;
}
[[maybe_unused]] const char* pick(int posix, const char* buf) {
  return posix == 0 ? buf : "unknown error";
}

}  // namespace

std::string errorText(int code) {
  char buf[256] = {};
  std::string s = pick(strerror_r(code, buf, sizeof buf), buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string lookupErrorText(int code) {
  // EAI_SYSTEM: the lookup's failure is in errno.
  if (code == EAI_SYSTEM) return errorText(errno);
  return gai_strerror(code);
}

}  // namespace sdk::os
