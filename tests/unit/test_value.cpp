#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "sdk/core/value.h"

namespace {

using sdk::Kind;
using sdk::Value;

TEST(Value, KindNamesAreTheConversionNames) {
  const struct {
    Value v;
    const char* name;
  } cases[] = {
      {Value(), "null"},
      {Value::makeBool(true), "bool"},
      {Value::makeInt(1), "int"},
      {Value::makeInt8(1), "int8"},
      {Value::makeInt16(1), "int16"},
      {Value::makeInt32(1), "int32"},
      {Value::makeInt64(1), "int64"},
      {Value::makeUint(1), "uint"},
      {Value::makeUint8(1), "uint8"},
      {Value::makeUint16(1), "uint16"},
      {Value::makeUint32(1), "uint32"},
      {Value::makeUint64(1), "uint64"},
      {Value::makeUintptr(1), "uintptr"},
      {Value::makeFloat32(1), "float32"},
      {Value::makeFloat64(1), "float64"},
      {Value::makeString("1"), "string"},
      {Value::makeList({}), "list"},
      {Value::makeMap({}), "map"},
      {Value::makeRecord(nullptr), "record"},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk::kindName(c.v.kind()), c.name);
}

TEST(Value, NumericKindsOnly) {
  EXPECT_TRUE(Value::makeInt8(1).isNumeric());
  EXPECT_TRUE(Value::makeUintptr(1).isNumeric());
  EXPECT_TRUE(Value::makeFloat32(1).isNumeric());
  EXPECT_FALSE(Value::makeString("12").isNumeric());
  EXPECT_FALSE(Value::makeBool(true).isNumeric());
  EXPECT_FALSE(Value().isNumeric());
}

TEST(Value, ToDoubleReadsEveryNumericKind) {
  EXPECT_EQ(Value::makeFloat32(0.1f).toDouble(), 0.10000000149011612);
  EXPECT_EQ(Value::makeInt64((std::int64_t{1} << 53) + 1).toDouble(), 9007199254740992.0);
  EXPECT_EQ(Value::makeUint64(std::numeric_limits<std::uint64_t>::max()).toDouble(),
            18446744073709551616.0);
  EXPECT_EQ(Value::makeInt8(-20).toDouble(), -20.0);
  EXPECT_EQ(Value::makeUint16(3000).toDouble(), 3000.0);
  EXPECT_TRUE(std::isnan(Value::makeFloat64(std::nan("")).toDouble()));
}

TEST(Value, EqualityIsDeepAndKindSensitive) {
  EXPECT_EQ(Value(), Value());
  EXPECT_EQ(Value::makeInt(1), Value::makeInt(1));
  EXPECT_NE(Value::makeInt(1), Value::makeInt64(1));
  EXPECT_NE(Value::makeInt(1), Value::makeUint(1));
  EXPECT_NE(Value::makeFloat32(1), Value::makeFloat64(1));
  EXPECT_NE(Value::makeFloat64(std::nan("")), Value::makeFloat64(std::nan("")));
  EXPECT_EQ(Value::makeString("a"), Value::makeString("a"));
  EXPECT_NE(Value::makeString("a"), Value::makeString("b"));

  auto tree = [](double leaf) {
    return Value::makeMap({{"k", Value::makeList({Value::makeFloat64(leaf), Value()})}});
  };
  EXPECT_EQ(tree(1), tree(1));
  EXPECT_NE(tree(1), tree(2));
  EXPECT_NE(Value::makeList({}), Value::makeMap({}));
}

class Empty : public sdk::Record {
 public:
  sdk::Error appendJson(std::string& out) const override {
    out += "{}";
    return {};
  }
};

TEST(Value, RecordsCompareByIdentityAndCopiesShare) {
  auto a = std::make_shared<Empty>();
  Value va = Value::makeRecord(a);
  Value copy = va;
  EXPECT_EQ(va, copy);
  EXPECT_EQ(&copy.asRecord(), a.get());
  EXPECT_NE(va, Value::makeRecord(std::make_shared<Empty>()));
}

}  // namespace
