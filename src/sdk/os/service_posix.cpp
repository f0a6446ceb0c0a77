#include <cstdio>
#include <cstdlib>

#include "sdk/os/service.h"

// Linux has no service manager to talk to: systemd runs the console
// program as it is and reads its exit status.
namespace sdk::os::service {

int run(int (*program)()) {
  return program();
}

bool active() {
  return false;
}

void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace sdk::os::service
