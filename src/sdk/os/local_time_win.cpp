#include "sdk/os/local_time.h"

namespace sdk::os {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_s(&out.tm, &t);
  // The local fields read as if they were UTC, less the instant itself.
  std::tm copy = out.tm;
  std::time_t asUtc = _mkgmtime(&copy);
  out.utcOffsetSeconds = asUtc == static_cast<std::time_t>(-1) ? 0 : static_cast<long>(asUtc - t);
  return out;
}

}  // namespace sdk::os
