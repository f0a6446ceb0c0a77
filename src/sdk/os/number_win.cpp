#include <locale.h>
#include <stdlib.h>

#include "sdk/os/number.h"

namespace sdk::os {

double strtodC(const char* text, char** end) {
  // Made once and kept for the life of the process.
  static const _locale_t loc = _create_locale(LC_NUMERIC, "C");
  return _strtod_l(text, end, loc);
}

}  // namespace sdk::os
