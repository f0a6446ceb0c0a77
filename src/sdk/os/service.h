#pragma once

#include <cstdint>
#include <filesystem>

// The program as a Windows service. When the Service Control Manager starts
// the process, the program runs as a service: stop and shutdown controls
// take the same path as a console interrupt, the working directory is the
// executable's folder, and the console and plain log go to a rotated file
// under it. Started from a console (and always on Linux) the program runs
// as it is.
namespace sdk::os::service {

// Runs `program`, as a service when the service manager started this
// process, and returns its status (or ends the process with it).
int run(int (*program)());

// Whether the process runs under the service manager.
bool active();

// Ends the process with `status`, after the buffered output and, for a
// service, after telling the service manager it stopped with that status.
[[noreturn]] void endProcess(int status);

// ---- Rules shared by every system (the service manager's protocol) ------

// The control codes the service manager sends, as Windows numbers them.
namespace control {
inline constexpr std::uint32_t kStop = 1;
inline constexpr std::uint32_t kPause = 2;
inline constexpr std::uint32_t kContinue = 3;
inline constexpr std::uint32_t kInterrogate = 4;
inline constexpr std::uint32_t kShutdown = 5;
inline constexpr std::uint32_t kParamChange = 6;
inline constexpr std::uint32_t kPreshutdown = 15;
}  // namespace control

enum class Action {
  Stop,        // the normal shutdown, as for an interrupt
  Report,      // answer with the current status
  NotHandled,  // refused: the service does not take this control
};

// What a control from the service manager asks of the program.
Action actionFor(std::uint32_t control);

// Windows' ERROR_SERVICE_SPECIFIC_ERROR.
inline constexpr std::uint32_t kServiceSpecificError = 1066;

// The two exit codes of the final SERVICE_STOPPED status. A nonzero status
// is a service-specific error carrying that status, which the service
// manager counts as a failure (recovery actions restart the service).
struct StoppedCodes {
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
};
StoppedCodes stoppedCodesFor(int status);

// Where a service's output goes: logs/station-driver.log beside the
// executable.
std::filesystem::path logFileFor(const std::filesystem::path& exeFolder);

}  // namespace sdk::os::service
