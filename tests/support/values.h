#pragma once

// Short makers of the values the encoding tests build their points from.

#include <string>
#include <utility>

#include "sdk/core/value.h"

namespace sdtest {

inline sdk::Value str(std::string s) {
  return sdk::Value::makeString(std::move(s));
}

// A tag of that id and no conversion settings.
inline sdk::Value tag(std::string id) {
  return sdk::Value::makeMap({{"id", str(std::move(id))}});
}

}  // namespace sdtest
