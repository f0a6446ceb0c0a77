#pragma once

#include <string_view>

#include "sdk/core/app.h"
#include "sdk/core/error.h"
#include "sdk/core/value.h"

namespace sdk {

// Converts a raw measurement by the settings in its tag's JSON form
// (clamp, scale, fixed decimals, multiplier). Stateless; safe from many
// threads.
Converted ConvertValue(const Value& tagTemp, const Value& raw);

// The steps of ConvertValue, for the publishing hot path, which must not
// copy a tag's map per field.
//
// The tag's JSON object: borrowed from a record that keeps its parsed form,
// otherwise made by the writer/reader round trip and kept alive by
// `holder`. A tag whose JSON form is null gives an empty map; on error `out`
// points at an empty map too.
Error tagObject(const Value& tagTemp, Value& holder, const Map*& out);
// The members of a tag map that conversion and publishing read; null when
// absent. One pass over a small map instead of a lookup per key.
struct TagKeys {
  const Value* id = nullptr;
  const Value* tagValue = nullptr;
  const Value* fixed = nullptr;
  const Value* mod = nullptr;
  bool hasSettings() const { return tagValue || fixed || mod; }
};
TagKeys scanTag(const Map& tag);
// Clamp, scale, decimals and multiplier of the tag applied to `value`.
double convertNumber(const TagKeys& tag, double value);
double convertNumber(const Map& tag, double value);
// A setting text read as a 64-bit float: the whole text, decimal or
// hexadecimal, Inf/Infinity/NaN in any case, no blanks, nothing beyond the
// double range.
bool parseFloatText(std::string_view s, double& out);

}  // namespace sdk
