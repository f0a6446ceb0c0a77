#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sdk/os/termination.h"

namespace sdk::os::termination {
namespace {

// Windows ends the process when the handler of a close, log-off or
// shutdown event returns, and at the latest after about 5 s; the handler
// holds the process that long at most so the shutdown can finish first.
constexpr std::chrono::milliseconds kGrace{4500};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  int pending = 0;  // the queue of one
};

State& state() {
  // Never destroyed: a handler thread may still use it while the process
  // exits.
  static State* s = new State;
  return *s;
}

// Runs on a thread the system starts for each event.
BOOL WINAPI onControl(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool ending =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !ending) return FALSE;
  State& s = state();
  std::unique_lock lock(s.mu);
  // Before the host subscribes the default action (the end of the
  // process) applies.
  if (!s.subscribed) return FALSE;
  if (s.pending == 0) {
    s.pending = interrupt ? kInterrupt : kTerminated;
    s.cv.notify_all();
  }
  if (ending) {
    // The host's shutdown ends the process from the main thread; until
    // then, or until the system's limit draws near, this event is not
    // handed back.
    const auto until = std::chrono::steady_clock::now() + kGrace;
    while (s.cv.wait_until(lock, until) != std::cv_status::timeout) {
    }
  }
  return TRUE;
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(onControl, TRUE); });
}

void subscribe() {
  install();
  State& s = state();
  std::lock_guard lock(s.mu);
  s.subscribed = true;
}

int waitFirst() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.pending != 0; });
  return s.pending;
}

}  // namespace sdk::os::termination
