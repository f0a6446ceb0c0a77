#pragma once

#include <ctime>

namespace sdk::os {

struct LocalTime {
  std::tm tm{};
  long utcOffsetSeconds = 0;  // east of UTC positive
};

// The wall-clock time of this machine's zone at `t`.
LocalTime localTime(std::time_t t);

}  // namespace sdk::os
