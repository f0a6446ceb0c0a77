// The points of a batch written together: each point's fate is its own, the
// bytes on the wire are those of one WritePoints per point, and a failed
// write fails exactly the points not written whole.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "models/models.h"
#include "sdk/publish/publish.h"
#include "support/fake_brokers.h"

namespace {

using sdk::Error;
using sdk::Point;
using sdk::Value;

Value mapTag(const std::string& id) {
  return Value::makeMap({{"id", Value::makeString(id)}});
}

Value recordTag(const std::string& id) {
  models::Tag t;
  t.ID = id;
  t.Num = 1;
  t.FreqScale = 1;
  return Value::makeRecord(std::make_shared<const models::TagRecord>(t));
}

Point good(std::int64_t time, float x, std::string uid = "dev-01") {
  return Point{std::move(uid),
               "m7",
               "42",
               {{recordTag("ch02"), Value::makeFloat32(x)},
                {mapTag("ch01"), Value::makeFloat32(x / 3)},
                {recordTag("b"), Value::makeInt(7)}},
               time};
}

// What WritePoints gives for each point on its own: the reference.
struct OneByOne {
  std::vector<Error> errors;
  sdtest::FakeMqtt mqtt;
};

void oneByOne(const std::vector<Point>& points, OneByOne& ref) {
  for (const Point& p : points)
    ref.errors.push_back(sdk::writePoints(p, "mqtt", &ref.mqtt, nullptr));
}

TEST(PublishBatch, FailingPointsFailAloneAndTheRestGoOutAsBefore) {
  // Each bad point between good ones: a NaN sample, no identity, no keyed
  // field, a uid no topic can hold.
  const std::vector<Point> bad = {
      Point{"dev-01", "m7", "42", {{recordTag("a"), Value::makeFloat32(NAN)}}, 5},
      Point{"", "m7", "42", {{recordTag("a"), Value::makeFloat32(1)}}, 5},
      Point{"dev-01", "m7", "42", {{Value(), Value::makeFloat32(1)}}, 5},
      good(5, 1, "dev/+"),
  };
  for (const Point& b : bad) {
    std::vector<Point> points;
    points.reserve(6);
    for (int i = 0; i < 5; ++i)
      points.push_back(good(1600000000000 + i, 0.1F * static_cast<float>(i)));
    points.insert(points.begin() + 2, b);

    OneByOne ref;
    oneByOne(points, ref);
    // The fake's publish takes any topic; the real client refuses it so.
    if (!ref.errors[2]) {
      ref.errors[2] = sdk::checkPublish("data/" + b.Uid, 0);
      std::erase_if(ref.mqtt.sent,
                    [&](const sdtest::Published& m) { return m.address == "data/" + b.Uid; });
    }
    ASSERT_TRUE(ref.errors[2]);

    sdtest::FakeMqtt mqtt;
    std::vector<Error> errors(points.size(), Error("unset"));
    sdk::BatchOutcome o = sdk::writePointBatch(points, errors, "mqtt", &mqtt, nullptr);
    EXPECT_EQ(mqtt.calls, 1u);
    EXPECT_EQ(o.published, 5u);
    EXPECT_EQ(o.refused + o.failed, 1u);
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(errors[i].text(), ref.errors[i].text()) << i;
    }
    ASSERT_EQ(mqtt.sent.size(), ref.mqtt.sent.size());
    for (std::size_t i = 0; i < mqtt.sent.size(); ++i) {
      EXPECT_EQ(mqtt.sent[i].address, ref.mqtt.sent[i].address);
      EXPECT_EQ(mqtt.sent[i].body, ref.mqtt.sent[i].body);
    }
  }
}

TEST(PublishBatch, RecordTagsGiveTheSameBytesAsTheirJsonForm) {
  Point viaRecord = good(1, 0.1F);
  Point viaMap = viaRecord;
  viaMap.Fields[0].Tag = mapTag("ch02");
  viaMap.Fields[2].Tag = mapTag("b");
  std::string a, b;
  ASSERT_FALSE(sdk::encodePoint(viaRecord, a));
  ASSERT_FALSE(sdk::encodePoint(viaMap, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a,
            "{\"uid\":\"dev-01\",\"modelId\":\"m7\",\"nodeId\":\"42\",\"fields\":{\"b\":7,"
            "\"ch01\":0.03333333507180214,\"ch02\":0.10000000149011612},\"time\":1}");
}

TEST(PublishBatch, AWriteErrorFailsOnlyThePointsNotWrittenWhole) {
  std::vector<Point> points;
  points.reserve(6);
  for (int i = 0; i < 6; ++i) points.push_back(good(100 + i, static_cast<float>(i)));
  points[1].Fields[0].Value = Value::makeFloat32(NAN);  // refused before the write
  sdtest::FakeMqtt mqtt;
  mqtt.failAfter = 2;  // points 0 and 2 go out, then the write breaks
  std::vector<Error> errors(points.size());
  sdk::BatchOutcome o = sdk::writePointBatch(points, errors, "mqtt", &mqtt, nullptr);
  EXPECT_EQ(o.published, 2u);
  EXPECT_EQ(o.refused, 1u);
  EXPECT_EQ(o.failed, 3u);
  EXPECT_FALSE(errors[0]);
  EXPECT_NE(errors[1].text().find("NaN"), std::string::npos) << errors[1].text();
  EXPECT_FALSE(errors[2]);
  for (std::size_t i = 3; i < points.size(); ++i) EXPECT_EQ(errors[i].text(), "write: broken pipe");
  ASSERT_EQ(mqtt.sent.size(), 2u);
  EXPECT_NE(mqtt.sent[1].body.find("\"time\":102"), std::string::npos);
}

TEST(PublishBatch, ManyPointsAreWrittenInBoundedPieces) {
  std::vector<Point> points;
  points.reserve(2000);
  for (int i = 0; i < 2000; ++i) points.push_back(good(i, static_cast<float>(i)));
  sdtest::FakeMqtt mqtt;
  std::vector<Error> errors(points.size());
  sdk::BatchOutcome o = sdk::writePointBatch(points, errors, "mqtt", &mqtt, nullptr);
  EXPECT_EQ(o.published, points.size());
  EXPECT_GT(mqtt.calls, 1u);
  EXPECT_LT(mqtt.calls, 100u);
  ASSERT_EQ(mqtt.sent.size(), points.size());
  EXPECT_NE(mqtt.sent.back().body.find("\"time\":1999}"), std::string::npos);
}

TEST(PublishBatch, NotConnectedFailsEachPointAndRabbitGetsTheSameMessages) {
  std::vector<Point> points = {good(1, 1), good(2, 2)};
  {
    sdtest::FakeMqtt mqtt;
    mqtt.connected = false;
    std::vector<Error> errors(points.size());
    sdk::writePointBatch(points, errors, "mqtt", &mqtt, nullptr);
    for (const Error& e : errors) EXPECT_EQ(e.text(), "Not Connected");
  }
  points.insert(points.begin() + 1, good(9, NAN));
  sdtest::FakeMqtt mqtt;
  sdtest::FakeAmqp amqp;
  std::vector<Error> errors(points.size());
  sdk::BatchOutcome o = sdk::writePointBatch(points, errors, "rabbit", &mqtt, &amqp);
  EXPECT_EQ(o.published, 2u);
  EXPECT_EQ(o.refused, 1u);
  EXPECT_FALSE(errors[0]);
  EXPECT_TRUE(errors[1]);
  EXPECT_FALSE(errors[2]);
  EXPECT_TRUE(mqtt.sent.empty());
  ASSERT_EQ(amqp.sent.size(), 2u);
  std::string one;
  ASSERT_FALSE(sdk::encodePoint(points[2], one));
  EXPECT_EQ(amqp.sent[1].address, "data|data.dev-01");
  EXPECT_EQ(amqp.sent[1].body, one);
}

}  // namespace
