#include "sdk/os/termination.h"

namespace sdk::os::termination {

std::string name(int sig) {
  switch (sig) {
    case kInterrupt:
      return "interrupt";
    case kTerminated:
      return "terminated";
    case kKilled:
      return "killed";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace sdk::os::termination
