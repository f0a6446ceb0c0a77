#pragma once

#include "sdk/core/app.h"
#include "sdk/core/value.h"

namespace sdk {

// Converts a raw measurement by the settings in its tag's JSON form
// (clamp, scale, fixed decimals, multiplier). Stateless; safe from many
// threads.
Converted ConvertValue(const Value& tagTemp, const Value& raw);

}  // namespace sdk
