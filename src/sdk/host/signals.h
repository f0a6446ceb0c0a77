#pragma once

#include <string>

// Termination signals of the host. SIGINT and SIGTERM are blocked in every
// thread and taken by one watcher thread with sigwait, so no other thread
// ever sees them (no EINTR in broker or HTTP I/O). Until the host subscribes,
// a signal gets its default action, as if nothing were watching.
namespace sdk::signals {

// Blocks SIGINT and SIGTERM in the calling thread (threads made later
// inherit that), ignores SIGPIPE and starts the watcher. Call it on the main
// thread before any other thread exists. Idempotent.
void install();

// From now on the signals go into a queue that holds one; later ones that
// find it full are dropped.
void subscribe();

// Waits for the first queued signal and returns its number.
int waitFirst();

// The platform's name of a signal: "interrupt", "terminated", "killed".
std::string name(int sig);

}  // namespace sdk::signals
