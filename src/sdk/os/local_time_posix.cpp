/*
 * Splits the instant with localtime_r, whose tm_gmtoff already counts seconds east of UTC,
 * daylight saving included.
 */
#include "sdk/os/local_time.h"

namespace sdk::os {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.utcOffsetSeconds = out.tm.tm_gmtoff;
  return out;
}

}  // namespace sdk::os
