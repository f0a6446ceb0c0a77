/*
 * Copies the value out of getenv's storage, which a later change of the environment may overwrite.
 */
#include <cstdlib>

#include "sdk/os/environment.h"

namespace sdk::os {

std::optional<std::string> environmentValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace sdk::os
