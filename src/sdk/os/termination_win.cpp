#include <windows.h>

#include <chrono>
#include <mutex>

#include "sdk/os/service.h"
#include "sdk/os/termination.h"
#include "sdk/os/termination_queue.h"

namespace sdk::os::termination {
namespace {

// Windows ends the process when the handler of a close, log-off or
// shutdown event returns, and at the latest after about 5 s; the handler
// holds the process that long at most so the shutdown can finish first.
constexpr std::chrono::milliseconds kGrace{4500};

// Runs on a thread the system starts for each event.
BOOL WINAPI onControl(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool ending =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !ending) return FALSE;
  // A service has no console; what would come here (a user's log-off, the
  // system's shutdown) reaches it as the service manager's control, or not
  // at all.
  if (service::active()) return FALSE;
  detail::Queue& q = detail::queue();
  std::unique_lock lock(q.mu);
  // Before the host subscribes the default action (the end of the
  // process) applies.
  if (!detail::offerLocked(q, interrupt ? kInterrupt : kTerminated)) return FALSE;
  if (ending) {
    // The host's shutdown ends the process from the main thread; until
    // then, or until the system's limit draws near, this event is not
    // handed back.
    const auto until = std::chrono::steady_clock::now() + kGrace;
    while (q.cv.wait_until(lock, until) != std::cv_status::timeout) {
    }
  }
  return TRUE;
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(onControl, TRUE); });
}

}  // namespace sdk::os::termination
