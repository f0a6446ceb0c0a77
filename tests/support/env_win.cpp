#include <cstdlib>

#include "support/env.h"

namespace sdtest {

// The C runtime's copy is the one getenv() reads; _putenv_s keeps it and the
// process environment in step.
void setEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

void unsetEnv(const std::string& name) {
  ::_putenv_s(name.c_str(), "");
}

}  // namespace sdtest
