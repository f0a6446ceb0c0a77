#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/core/error.h"

namespace sdk {

// The kinds a dynamic value can hold. The numeric kinds are told apart by
// their exact name, because value conversion treats exactly these as
// numbers and passes everything else through.
enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,  // the 64-bit machine-word integer
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // the 64-bit machine-word unsigned integer
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  String,
  List,
  Map,
  Record,
};

class Value;
using List = std::vector<Value>;
// std::string compares through char_traits<char>, which orders as unsigned
// bytes with a prefix first: exactly the writer's key order.
using Map = std::map<std::string, Value, std::less<>>;

// A record with its own JSON form (a device tag, for example).
class Record {
 public:
  virtual ~Record() = default;
  // Appends the record's compact JSON form, members in declared order.
  virtual Error appendJson(std::string& out) const = 0;
  // A record that never changes after construction may return its JSON
  // object form parsed back (numbers as Float64), so that readers of that
  // form need not serialise and parse it on every use. nullptr otherwise.
  virtual const Map* jsonObject() const { return nullptr; }
  // A tag record whose JSON object holds a text "id" and none of the keys
  // that conversion reads ("tagValue", "fixed", "mod") may return that id:
  // its numeric values then convert to themselves, and publishing takes the
  // id without reading the object. nullptr otherwise.
  virtual const std::string* plainTagId() const { return nullptr; }
};

// A dynamically typed value: what the host passes around as "any value".
// Cheap to copy: lists, maps and records are shared and never changed after
// the value is made.
class Value {
 public:
  Value() = default;  // null

  static Value makeBool(bool b) { return Value(Kind::Bool, b); }
  static Value makeInt(std::int64_t v) { return Value(Kind::Int, v); }
  static Value makeInt8(std::int8_t v) { return Value(Kind::Int8, std::int64_t{v}); }
  static Value makeInt16(std::int16_t v) { return Value(Kind::Int16, std::int64_t{v}); }
  static Value makeInt32(std::int32_t v) { return Value(Kind::Int32, std::int64_t{v}); }
  static Value makeInt64(std::int64_t v) { return Value(Kind::Int64, v); }
  static Value makeUint(std::uint64_t v) { return Value(Kind::Uint, v); }
  static Value makeUint8(std::uint8_t v) { return Value(Kind::Uint8, std::uint64_t{v}); }
  static Value makeUint16(std::uint16_t v) { return Value(Kind::Uint16, std::uint64_t{v}); }
  static Value makeUint32(std::uint32_t v) { return Value(Kind::Uint32, std::uint64_t{v}); }
  static Value makeUint64(std::uint64_t v) { return Value(Kind::Uint64, v); }
  static Value makeUintptr(std::uint64_t v) { return Value(Kind::Uintptr, v); }
  static Value makeFloat32(float v) { return Value(Kind::Float32, v); }
  static Value makeFloat64(double v) { return Value(Kind::Float64, v); }
  static Value makeString(std::string s) { return Value(Kind::String, std::move(s)); }
  static Value makeList(List l) {
    return Value(Kind::List, std::make_shared<const List>(std::move(l)));
  }
  static Value makeMap(Map m) {
    return Value(Kind::Map, std::make_shared<const Map>(std::move(m)));
  }
  static Value makeRecord(std::shared_ptr<const Record> r) {
    return Value(Kind::Record, std::move(r));
  }

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isSigned() const noexcept { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool isUnsigned() const noexcept { return kind_ >= Kind::Uint && kind_ <= Kind::Uintptr; }
  bool isFloat() const noexcept { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool isNumeric() const noexcept { return isSigned() || isUnsigned() || isFloat(); }

  // Accessors; each is valid only for the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  std::uint64_t asUint() const { return std::get<std::uint64_t>(v_); }
  float asFloat32() const { return std::get<float>(v_); }
  double asFloat64() const { return std::get<double>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const List& asList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& asMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Record& asRecord() const { return *std::get<std::shared_ptr<const Record>>(v_); }
  const std::shared_ptr<const Record>& recordPtr() const {
    return std::get<std::shared_ptr<const Record>>(v_);
  }

  // A numeric kind read as the nearest 64-bit float (float32 widened exactly).
  double toDouble() const;

  // Deep equality of kind and content; records compare by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double,
                               std::string, std::shared_ptr<const List>, std::shared_ptr<const Map>,
                               std::shared_ptr<const Record>>;
  template <class T>
  Value(Kind k, T&& v) : kind_(k), v_(std::forward<T>(v)) {}

  Kind kind_ = Kind::Null;
  Storage v_;
};

// The kind's name as the conversion rules spell it ("int8", "float32", ...).
std::string_view kindName(Kind k);

}  // namespace sdk
