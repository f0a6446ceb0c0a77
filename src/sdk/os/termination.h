#pragma once

#include <string>

// Termination requests of the host. On Linux these are SIGINT and SIGTERM:
// blocked in every thread and taken by one watcher thread with sigwait, so
// no other thread ever sees them (no EINTR in broker or HTTP I/O). On
// Windows, Ctrl+C and Ctrl+Break come as an interrupt, and closing the
// console window, logging off and shutting the system down as a
// termination. Until the host subscribes, a request gets the system's
// default action, as if nothing were watching.
namespace sdk::os::termination {

// The numbers a request is reported as, on every system.
inline constexpr int kInterrupt = 2;
inline constexpr int kTerminated = 15;
inline constexpr int kKilled = 9;

// Takes the requests from the system: on Linux blocks SIGINT and SIGTERM
// in the calling thread (threads made later inherit that), ignores SIGPIPE
// and starts the watcher. Call it on the main thread before any other
// thread exists. Idempotent.
void install();

// From now on the requests go into a queue that holds one; later ones that
// find it full are dropped.
void subscribe();

// A request from elsewhere than the system's own events (the service
// manager's stop), queued as those are. False, and nothing queued, before
// the host subscribes: the caller then ends the process itself.
bool request(int sig);

// Waits for the first queued request and returns its number.
int waitFirst();

// The platform's name of a request: "interrupt", "terminated", "killed".
std::string name(int sig);

}  // namespace sdk::os::termination
