/*
 * Sets and removes process environment variables through POSIX, replacing a value already there.
 */
#include <cstdlib>

#include "support/env.h"

namespace sdtest {

void setEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}

}  // namespace sdtest
