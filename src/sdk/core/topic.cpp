#include "sdk/core/topic.h"

#include "sdk/core/utf8.h"

namespace sdk::topic {

std::string uidProblem(std::string_view uid) {
  if (uid.empty()) return "is empty";
  if (uid.find('#') != std::string_view::npos) return "holds \"#\"";
  if (uid.find('+') != std::string_view::npos) return "holds \"+\"";
  if (uid.find('\0') != std::string_view::npos) return "holds a NUL character";
  for (std::size_t i = 0; i < uid.size();) {
    std::size_t n = utf8::sequenceLength(uid, i);
    if (n == 0) return "is not valid UTF-8";
    i += n;
  }
  return {};
}

}  // namespace sdk::topic
