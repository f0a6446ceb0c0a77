#include "signals.h"

#include <thread>

#include "sdk/os/termination.h"

namespace datacount {

void watchPhaseRequests(std::atomic<bool>& phase);

void watchRequests(std::atomic<bool>& stop, std::atomic<bool>& phase) {
  namespace termination = sdk::os::termination;
  termination::install();
  termination::subscribe();
  // Lives as long as the process; it only ever waits. The flags are the
  // program's globals, so they outlive it.
  std::thread([&stop] {
    termination::waitFirst();
    stop = true;
  }).detach();
  watchPhaseRequests(phase);
}

}  // namespace datacount
