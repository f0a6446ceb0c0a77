/*
 * Turns control codes, exit statuses and the executable's folder into the service's decisions,
 * without calling the system.
 */
#include "sdk/os/service.h"

namespace sdk::os::service {

Action actionFor(std::uint32_t c) {
  switch (c) {
    case control::kStop:
    case control::kShutdown:
      return Action::Stop;
    case control::kInterrogate:
      return Action::Report;
    default:
      // Pause, continue and unknown codes end here.
      return Action::NotHandled;
  }
}

StoppedCodes stoppedCodesFor(int status) {
  if (status == 0) return {};
  // A status of 3 becomes the pair 1066 and 3; zero gives two zeros.
  return {kServiceSpecificError, static_cast<std::uint32_t>(status)};
}

std::filesystem::path logFileFor(const std::filesystem::path& exeFolder) {
  return exeFolder / "logs" / "station-driver.log";
}

}  // namespace sdk::os::service
