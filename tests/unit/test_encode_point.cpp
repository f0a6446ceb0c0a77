// The data message: exact bytes of the pointTmp form, the checks before it,
// and where writePoints sends it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/console.h"
#include "sdk/core/json.h"
#include "sdk/health/metrics_http.h"
#include "sdk/host/host.h"
#include "sdk/publish/publish.h"
#include "support/fake_brokers.h"
#include "support/values.h"

namespace {

using sdk::Field;
using sdk::Map;
using sdk::Point;
using sdk::Value;

using sdtest::str;
using sdtest::tag;

// The fixed IDs and time here are repeated in the text of withFields(), so the two must be changed
// together.
Point point(std::vector<Field> fields, std::string uid = "dev-01") {
  return Point{std::move(uid), "m7", "42", std::move(fields), 1600000000000};
}

std::string encode(const Point& p) {
  std::string out;
  sdk::Error e = sdk::encodePoint(p, out);
  EXPECT_FALSE(e) << e.text();
  return out;
}

// Builds the whole expected message around the given fields, which fixes the key order and the
// absence of blanks. The uid is inserted as it is, so a caller has to pass it already escaped.
std::string withFields(const std::string& fields, const std::string& uid = "dev-01") {
  return "{\"uid\":\"" + uid + "\",\"modelId\":\"m7\",\"nodeId\":\"42\",\"fields\":" + fields +
         ",\"time\":1600000000000}";
}

// Console lines caught instead of written.
struct CaughtLines {
  // The sink gets this object's address as its context, so the object has to stay where it is
  // while it catches lines. Setting the threshold to Warning makes sure that warnings get through,
  // whatever was set before.
  CaughtLines() {
    sdk::console::setThreshold(sdk::console::Level::Warning);
    sdk::console::setSinkForTesting(
        [](void* ctx, std::string_view line) {
          static_cast<CaughtLines*>(ctx)->lines.emplace_back(line);
        },
        this);
  }
  // The destructor body runs before the members are destroyed, so the sink is gone before the
  // vector it writes to.
  ~CaughtLines() { sdk::console::setSinkForTesting(nullptr, nullptr); }
  std::vector<std::string> lines;
};

// The fields are given as b, a and come out sorted. 0.1f is widened before it is written, so the
// digits show the double nearest to the float's own value, not 0.1.
TEST(EncodePoint, FieldsSortedAndFloat32WidenedToDouble) {
  Point p = point({{tag("b"), Value::makeFloat32(0.1f)}, {tag("a"), Value::makeFloat32(1.5f)}});
  EXPECT_EQ(encode(p), withFields("{\"a\":1.5,\"b\":0.10000000149011612}"));
}

TEST(EncodePoint, ValueLayouts) {
  struct Case {
    Value raw;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Value::makeFloat32(23.5f), "23.5"},
      {Value::makeInt(100), "100"},
      {Value::makeFloat64(0.0000001), "1e-07"},
      {Value::makeFloat64(1e21), "1e+21"},
      {Value::makeFloat64(0.000001), "0.000001"},
      {Value::makeFloat64(1e20), "100000000000000000000"},
      {Value::makeFloat64(2.5e-8), "2.5e-08"},
      {Value::makeFloat64(1.5e300), "1.5e+300"},
      {Value::makeInt64(123456789012), "123456789012"},
      {Value::makeFloat64(-0.0), "-0"},
      {str("12"), "\"12\""},
      {Value::makeBool(true), "true"},
      {Value(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(point({{tag("t"), c.raw}})), withFields(std::string("{\"t\":") + c.text + "}"))
        << c.text;
  }
}

// Capitals sort before small letters because bytes are compared (B is 0x42, a is 0x61). The ID a
// appears twice and only its later value 4 is written, so the object has no repeated key.
TEST(EncodePoint, IdsInByteOrderLaterWinsEmptyKeyKept) {
  Point p = point({{tag("b"), Value::makeInt(1)},
                   {tag("a"), Value::makeInt(2)},
                   {tag("B"), Value::makeInt(3)},
                   {tag("a"), Value::makeInt(4)},
                   {tag(""), Value::makeInt(5)}});
  EXPECT_EQ(encode(p), withFields("{\"\":5,\"B\":3,\"a\":4,\"b\":1}"));
}

TEST(EncodePoint, LongAndOddIdsInByteOrder) {
  // Several IDs share their first eight bytes, so a comparison limited to those could not order
  // them. "abcdefgh10" precedes "abcdefgh2" because 1 is less than 2 as a byte, a prefix precedes
  // its longer forms, and the bytes above 0x7F must compare as unsigned to come after z. The
  // explicit length keeps the NUL in the ID.
  const std::vector<std::string> ids = {"abcdefgh2",           "\xc3\xa9", "abcdefgh10", "abcdefgh",
                                        std::string("a\0", 2), "a",        "z"};
  std::vector<Field> fields;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The value is the ID's index in the input, so the expected text also shows that each value
    // stayed with its ID through the sorting.
    fields.push_back({tag(ids[i]), Value::makeInt(static_cast<std::int64_t>(i))});
  }
  EXPECT_EQ(encode(point(fields)),
            withFields("{\"a\":5,\"a\\u0000\":4,\"abcdefgh\":3,\"abcdefgh10\":2,"
                       "\"abcdefgh2\":0,\"z\":6,\"\xc3\xa9\":1}"));
}

// One thread encodes a device's points back to back and reuses the order of
// the last point's members while its ids stay the same; every change of the
// ids must be seen, whatever stays the same around it.
TEST(EncodePoint, RunsOfPointsWithChangingIds) {
  auto fields = [](std::vector<std::pair<std::string, int>> idValues) {
    std::vector<Field> out;
    for (auto& [id, v] : idValues) out.push_back({tag(id), Value::makeInt(v)});
    return point(std::move(out));
  };
  // The order of the steps matters, as each meets the state left by the one before. The second
  // repeats the first's IDs, the third swaps them, and the fourth changes one while the count
  // stays 2. Then come a repeated ID, an ID that needs escaping, a shorter point and a longer one.
  const struct {
    Point p;
    std::string want;
  } run[] = {
      {fields({{"b", 1}, {"a", 2}}), "{\"a\":2,\"b\":1}"},
      {fields({{"b", 3}, {"a", 4}}), "{\"a\":4,\"b\":3}"},
      {fields({{"a", 5}, {"b", 6}}), "{\"a\":5,\"b\":6}"},
      {fields({{"a", 7}, {"c", 8}}), "{\"a\":7,\"c\":8}"},
      {fields({{"a", 9}, {"a", 10}}), "{\"a\":10}"},
      {fields({{"a", 11}, {"a", 12}, {"b\"", 13}}), "{\"a\":12,\"b\\\"\":13}"},
      {fields({{"a", 14}}), "{\"a\":14}"},
      {fields({{"a", 15}, {"c", 16}}), "{\"a\":15,\"c\":16}"},
  };
  for (const auto& step : run) EXPECT_EQ(encode(step.p), withFields(step.want));
  // A point that fails between two of a run leaves the next one whole.
  std::string out;
  // This point has the same IDs as the last step and fails on its NaN value, so the encoder stops
  // partway through a point whose order it may be reusing.
  EXPECT_TRUE(sdk::encodePoint(
      point({{tag("a"), Value::makeFloat64(std::nan(""))}, {tag("c"), Value::makeInt(1)}}), out));
  // The same IDs once more: leftovers of the failed point would show as wrong or missing members.
  EXPECT_EQ(encode(fields({{"a", 17}, {"c", 18}})), withFields("{\"a\":17,\"c\":18}"));
}

// The escape belongs to the JSON text alone. A subscriber has to use the uid as it stands, so the
// topic carries the plain "<".
TEST(EncodePoint, UidEscapedInsideTheMessageButRawInTheTopic) {
  sdtest::FakeMqtt mqtt;
  Point p = point({{tag("t"), Value::makeInt(1)}}, "a<b");
  ASSERT_FALSE(sdk::writePoints(p, "mqtt", &mqtt, nullptr));
  ASSERT_EQ(mqtt.sent.size(), 1u);
  EXPECT_EQ(mqtt.sent[0].address, "data/a<b");
  EXPECT_EQ(mqtt.sent[0].body, withFields("{\"t\":1}", "a\\u003cb"));
}

// The error names the cause and the field's ID, and the good field is not sent on its own. This
// differs from a failed conversion, which costs only the field concerned.
TEST(EncodePoint, NaNFailsTheWholePoint) {
  sdtest::FakeMqtt mqtt;
  Point p = point({{tag("good"), Value::makeInt(1)}, {tag("bad"), Value::makeFloat32(NAN)}});
  sdk::Error e = sdk::writePoints(p, "mqtt", &mqtt, nullptr);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("NaN"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("bad"), std::string::npos) << e.text();
  EXPECT_TRUE(mqtt.sent.empty());
}

TEST(EncodePoint, MissingIdentityOrFields) {
  const std::vector<Field> one = {{tag("t"), Value::makeInt(1)}};
  // Each point lacks exactly one of uid, modelId, nodeId and fields, in that order. All four are
  // refused with the same text before the broker is reached.
  const std::vector<Point> points = {{"", "m", "n", one, 1},
                                     {"u", "", "n", one, 1},
                                     {"u", "m", "", one, 1},
                                     {"u", "m", "n", {}, 1}};
  for (const Point& p : points) {
    sdtest::FakeMqtt mqtt;
    sdk::Error e = sdk::writePoints(p, "mqtt", &mqtt, nullptr);
    EXPECT_EQ(e.text(), "数据有空值");
    EXPECT_TRUE(mqtt.sent.empty());
  }
}

TEST(EncodePoint, NoKeyedField) {
  // A field counts only if its tag has an id that is a string: a null tag, a numeric id, a null id
  // and a tag without an id all give no key. With no keyed field left, the point is an error
  // rather than a message with an empty object.
  const std::vector<Value> tags = {Value(), Value::makeMap({{"id", Value::makeFloat64(1)}}),
                                   Value::makeMap({{"id", Value()}}),
                                   Value::makeMap({{"name", str("x")}})};
  for (const Value& t : tags) {
    std::string out;
    EXPECT_EQ(sdk::encodePoint(point({{t, Value::makeInt(1)}}), out).text(), "数据点为空值");
  }
}

TEST(EncodePoint, FailedConversionDropsOnlyItsFieldWithAWarning) {
  CaughtLines caught;
  // The middle tag is a text, which cannot be converted as a tag, so its field is left out and the
  // two around it are still encoded.
  Point p = point({{tag("a"), Value::makeInt(1)},
                   {str("not an object"), Value::makeInt(2)},
                   {tag("c"), Value::makeInt(3)}});
  EXPECT_EQ(encode(p), withFields("{\"a\":1,\"c\":3}"));
  // Exactly one line proves that the good fields cause no warning.
  ASSERT_EQ(caught.lines.size(), 1u);
  EXPECT_NE(caught.lines[0].find("转换值错误, json: "), std::string::npos) << caught.lines[0];
}

// 2.25 is exact in binary and thus a true tie at one decimal place, so rounding to even gives 2.2,
// not 2.3.
TEST(EncodePoint, ConvertsByTheTagSettings) {
  Value t = Value::makeMap({{"id", str("t")}, {"fixed", Value::makeFloat64(1)}});
  EXPECT_EQ(encode(point({{t, Value::makeFloat64(2.25)}})), withFields("{\"t\":2.2}"));
}

TEST(WritePoints, DataActionChoosesTheBroker) {
  struct Case {
    const char* action;
    bool amqp;
  };
  // Only the exact lower-case "rabbit" selects AMQP. The other actions tried go to MQTT, even
  // "amqp" and spellings that differ only in case.
  const std::vector<Case> cases = {
      {"rabbit", true}, {"Rabbit", false}, {"RABBIT", false}, {"amqp", false}, {"mqtt", false}};
  for (const Case& c : cases) {
    // New brokers for each case start with no messages, so the counts below belong to this action
    // alone.
    sdtest::FakeMqtt mqtt;
    sdtest::FakeAmqp amqp;
    ASSERT_FALSE(sdk::writePoints(point({{tag("t"), Value::makeInt(1)}}), c.action, &mqtt, &amqp));
    if (c.amqp) {
      ASSERT_EQ(amqp.sent.size(), 1u) << c.action;
      EXPECT_EQ(amqp.sent[0].address, "data|data.dev-01");
      EXPECT_TRUE(mqtt.sent.empty());
    } else {
      ASSERT_EQ(mqtt.sent.size(), 1u) << c.action;
      EXPECT_EQ(mqtt.sent[0].address, "data/dev-01");
      EXPECT_TRUE(amqp.sent.empty());
    }
  }
}

// The broker's own error text reaches the caller unchanged, so a lost connection can be told from
// a refused point.
TEST(WritePoints, PublishErrorIsReturned) {
  sdtest::FakeMqtt mqtt;
  mqtt.connected = false;
  EXPECT_EQ(sdk::writePoints(point({{tag("t"), Value::makeInt(1)}}), "mqtt", &mqtt, nullptr).text(),
            "Not Connected");
}

}  // namespace

namespace {

// The host's process counters tell a point refused for what it holds from
// one the broker path lost.
TEST(WritePoints, HostCountsPublishedRefusedAndFailedApart) {
  sdk::Host host;
  host.dataAction = "mqtt";
  auto fake = std::make_unique<sdtest::FakeMqtt>();
  sdtest::FakeMqtt* mqtt = fake.get();
  host.mqtt = std::move(fake);
  host.sinkInit();  // the data sink is chosen once, as NewApp does
  sdk::HostCounters& c = sdk::hostCounters();
  struct Snapshot {
    std::uint64_t published, dropped, failed;
  };
  auto snap = [&] {
    return Snapshot{c.pointsPublished.load(), c.pointsDropped.load(), c.publishFailures.load()};
  };
  const Field good{tag("t1"), Value::makeFloat64(1.5)};
  struct Case {
    const char* name;
    Point p;
    bool connected;
    Snapshot delta;
  };
  const Case cases[] = {
      {"published", point({good}), true, {1, 0, 0}},
      {"no uid", point({good}, ""), true, {0, 1, 0}},
      {"no keyed field", point({{Value(), Value::makeFloat64(1)}}), true, {0, 1, 0}},
      {"NaN", point({{tag("t1"), Value::makeFloat64(std::nan(""))}}), true, {0, 1, 0}},
      {"broker lost", point({good}), false, {0, 0, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    mqtt->connected = k.connected;
    Snapshot before = snap();
    sdk::Error e = host.WritePoints(k.p);
    EXPECT_EQ(static_cast<bool>(e), k.delta.published == 0);
    Snapshot after = snap();
    EXPECT_EQ(after.published - before.published, k.delta.published);
    EXPECT_EQ(after.dropped - before.dropped, k.delta.dropped);
    EXPECT_EQ(after.failed - before.failed, k.delta.failed);
  }
}

}  // namespace
