#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "sdk/os/console_out.h"
#include "sdk/os/rotating_log.h"
#include "sdk/os/service.h"
#include "sdk/os/termination.h"

namespace sdk::os::service {

static_assert(control::kStop == SERVICE_CONTROL_STOP);
static_assert(control::kPause == SERVICE_CONTROL_PAUSE);
static_assert(control::kContinue == SERVICE_CONTROL_CONTINUE);
static_assert(control::kInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(control::kShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(control::kParamChange == SERVICE_CONTROL_PARAMCHANGE);
static_assert(control::kPreshutdown == SERVICE_CONTROL_PRESHUTDOWN);
static_assert(kServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);

namespace {

// The shutdown closes the broker connections and deregisters from the
// registry, each within its own limit; the service manager waits this long
// before it counts the stop as hung.
constexpr DWORD kStopWaitHintMs = 30000;

struct State {
  std::mutex mu;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  int (*program)() = nullptr;
};

State& state() {
  // Never destroyed: the control handler may run while the process ends.
  static State* s = new State;
  return *s;
}

std::atomic<bool> gActive{false};

void reportLocked(State& s, DWORD current, DWORD waitHint) {
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = current;
  s.status.dwControlsAccepted =
      current == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWaitHint = waitHint;
  const bool settled = current == SERVICE_RUNNING || current == SERVICE_STOPPED;
  s.status.dwCheckPoint = settled ? 0 : s.status.dwCheckPoint + 1;
  ::SetServiceStatus(s.handle, &s.status);
}

// Runs on the dispatcher's thread (the process's main thread).
DWORD WINAPI onControl(DWORD code, DWORD /*type*/, LPVOID /*data*/, LPVOID /*ctx*/) {
  State& s = state();
  switch (actionFor(code)) {
    case Action::Stop: {
      {
        std::lock_guard lock(s.mu);
        if (s.status.dwCurrentState != SERVICE_RUNNING) return NO_ERROR;
        reportLocked(s, SERVICE_STOP_PENDING, kStopWaitHintMs);
      }
      // Before the host takes requests, stopping is ending, as an
      // interrupt would end a console program then.
      if (!termination::request(termination::kTerminated)) endProcess(0);
      return NO_ERROR;
    }
    case Action::Report: {
      std::lock_guard lock(s.mu);
      ::SetServiceStatus(s.handle, &s.status);
      return NO_ERROR;
    }
    case Action::NotHandled:
      break;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// A service has no console; the events of other people's consoles and
// sessions are not its business.
BOOL WINAPI ignoreConsoleEvents(DWORD /*event*/) {
  return TRUE;
}

std::filesystem::path exeFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
  return std::filesystem::path(buf).parent_path();
}

void WINAPI serviceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  State& s = state();
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(L"", onControl, nullptr);
  if (h == nullptr) return;
  {
    std::lock_guard lock(s.mu);
    s.handle = h;
    reportLocked(s, SERVICE_START_PENDING, 10000);
  }
  gActive.store(true);
  ::SetConsoleCtrlHandler(ignoreConsoleEvents, TRUE);

  // A service starts in the system folder; ./etc is beside the executable.
  std::filesystem::path folder = exeFolder();
  std::error_code ec;
  if (!folder.empty()) std::filesystem::current_path(folder, ec);
  // Lives as long as the process: output may come until its last moment.
  static auto* log = new RotatingLog(logFileFor(folder.empty() ? "." : folder), RotationRule{});
  redirectOutput(log);

  {
    std::lock_guard lock(s.mu);
    reportLocked(s, SERVICE_RUNNING, 0);
  }
  endProcess(s.program());
}

// The service manager starts a service without standard handles; a
// process that has one was started from a console or by a program that
// gave it pipes. Asking the dispatcher costs nothing on Windows, but wine's
// waits 10 s before it answers that this is no service.
bool hasStandardHandle() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) return true;
  }
  return false;
}

}  // namespace

int run(int (*program)()) {
  if (hasStandardHandle()) return program();
  state().program = program;
  std::wstring name = L"StationDriver";
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks for as long as the service runs; serviceMain ends the process.
  if (::StartServiceCtrlDispatcherW(table)) return 0;
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: started from a console, or by
  // anything else than the service manager.
  return program();
}

bool active() {
  return gActive.load();
}

void endProcess(int status) {
  std::fflush(nullptr);
  if (gActive.load()) {
    State& s = state();
    std::lock_guard lock(s.mu);
    StoppedCodes codes = stoppedCodesFor(status);
    s.status.dwWin32ExitCode = codes.win32ExitCode;
    s.status.dwServiceSpecificExitCode = codes.serviceSpecificExitCode;
    reportLocked(s, SERVICE_STOPPED, 0);
  }
  std::_Exit(status);
}

}  // namespace sdk::os::service
