#include <locale.h>
#include <stdlib.h>

#include <cstring>

#include "sdk/os/number.h"

namespace sdk::os {

// The C runtime's strtod (and _strtod_l) reads neither hexadecimal numbers
// nor "inf" and "nan", which C99's strtod, and so the Linux build, reads.
// mingw-w64's own strtod reads every C99 form, with the decimal point of
// the current locale: that is the C locale's unless someone changed it, in
// which case the locale-aware runtime function keeps the C locale's
// reading of the usual forms.
double strtodC(const char* text, char** end) {
  const lconv* lc = localeconv();
  if (lc != nullptr && lc->decimal_point != nullptr && std::strcmp(lc->decimal_point, ".") == 0) {
    return __mingw_strtod(text, end);
  }
  // Made once and kept for the life of the process.
  static const _locale_t loc = _create_locale(LC_NUMERIC, "C");
  return _strtod_l(text, end, loc);
}

}  // namespace sdk::os
