#pragma once

#include <atomic>

namespace datacount {

// Where the requests from outside land: `stop` on a termination request
// (SIGINT, SIGTERM; Ctrl+C on Windows), `phase` on a request for the
// current phase's report (SIGUSR1; Windows has no such signal, so there a
// run has one phase, ended by --duration, --idle or Ctrl+C). Call once, on
// the main thread, before any other thread exists.
void watchRequests(std::atomic<bool>& stop, std::atomic<bool>& phase);

}  // namespace datacount
