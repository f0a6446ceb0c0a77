#include "sdk/core/value.h"

#include <array>

namespace sdk {

double Value::toDouble() const {
  if (isSigned()) return static_cast<double>(asInt());
  if (isUnsigned()) return static_cast<double>(asUint());
  if (kind_ == Kind::Float32) return static_cast<double>(asFloat32());
  if (kind_ == Kind::Float64) return asFloat64();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::List:
      return a.asList() == b.asList();
    case Kind::Map:
      return a.asMap() == b.asMap();
    case Kind::Record:
      return a.recordPtr() == b.recordPtr();
    default:
      // Scalars and strings: the variant compares by content (floats by
      // IEEE equality, so NaN never equals itself).
      return a.v_ == b.v_;
  }
}

std::string_view kindName(Kind k) {
  static constexpr std::array<std::string_view, 19> names = {
      "null",    "bool",   "int",    "int8",   "int16",  "int32",   "int64",
      "uint",    "uint8",  "uint16", "uint32", "uint64", "uintptr", "float32",
      "float64", "string", "list",   "map",    "record",
  };
  auto i = static_cast<std::size_t>(k);
  return i < names.size() ? names[i] : std::string_view("unknown");
}

}  // namespace sdk
