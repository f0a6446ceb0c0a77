#include <locale.h>
#include <stdlib.h>

#include "sdk/os/number.h"

namespace sdk::os {

double strtodC(const char* text, char** end) {
  // Made once and kept for the life of the process.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text, end, loc);
}

}  // namespace sdk::os
