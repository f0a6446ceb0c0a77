// The buffered data sink against a fake broker: straight through while the
// broker is up and nothing waits, to disk while it is away (and behind
// whatever waits), sent oldest first once it is back, logs included.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdk/host/buffered_sink.h"
#include "sdk/publish/publish.h"
#include "support/env.h"
#include "support/fake_brokers.h"

namespace {

using namespace std::chrono_literals;
using sdk::Value;

sdk::Point point(const std::string& uid, std::int64_t t) {
  sdk::Value tag = Value::makeMap({{"id", Value::makeString("t1")}});
  return sdk::Point{uid, "m", "n", {{tag, Value::makeFloat64(static_cast<double>(t))}}, t};
}

std::string bodyOf(const sdk::Point& p) {
  std::string out;
  EXPECT_FALSE(sdk::encodePoint(p, out));
  return out;
}

class BufferedSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk::buffer::StoreOptions so;
    so.folder = dir_.path() / "buf";
    so.segmentBytes = 4096;  // several segments in a test
    auto store = sdk::buffer::Store::open(so);
    ASSERT_FALSE(store.err) << store.err.text();
    sdk::BufferOptions o;
    o.syncEvery = 50ms;
    o.recheck = 20ms;
    auto s = sdk::BufferedSink::open(inner_, &mqtt_, std::move(store.value), o);
    ASSERT_FALSE(s.err) << s.err.text();
    sink_ = std::move(s.value);
  }

  // Writes points t in [from, to) of uid, `per` a batch; each accepted.
  void write(const std::string& uid, std::int64_t from, std::int64_t to, std::size_t per = 5) {
    for (std::int64_t t = from; t < to;) {
      std::vector<sdk::Point> pts;
      for (; t < to && pts.size() < per; ++t) pts.push_back(point(uid, t));
      std::vector<sdk::Error> errors(pts.size());
      sdk::BatchOutcome o = sink_->writeBatch(pts, errors);
      EXPECT_EQ(o.published + o.buffered, pts.size());
      EXPECT_EQ(o.failed, 0u);
      for (const sdk::Error& e : errors) EXPECT_FALSE(e) << e.text();
    }
  }

  // Waits (bounded) until the buffer is empty.
  bool drained() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (sink_->stats().messages == 0) return true;
      std::unique_lock lk(waitMu_);
      waitCv_.wait_for(lk, 5ms);  // nothing announces it: look again shortly
    }
    return false;
  }

  std::vector<sdtest::Published> sent() {
    std::lock_guard lk(mqtt_.mu);
    return mqtt_.sent;
  }

  sdtest::TempDir dir_;
  sdtest::FakeMqtt mqtt_;
  sdk::MqttDataSink inner_{&mqtt_};
  std::unique_ptr<sdk::BufferedSink> sink_;
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

}  // namespace

TEST_F(BufferedSinkTest, OutageCostsNothingAndKeepsEachDevicesOrder) {
  write("a", 0, 10);
  EXPECT_EQ(sent().size(), 10u);
  EXPECT_EQ(sink_->stats().points, 0u);

  mqtt_.connected = false;
  write("a", 10, 30);
  write("b", 0, 7);
  sink_->sendLog("logs/warn/a", R"({"message":"while away"})");
  EXPECT_EQ(sink_->stats().points, 27u);
  EXPECT_EQ(sink_->stats().messages, 28u);
  EXPECT_EQ(sent().size(), 10u);

  mqtt_.connected = true;
  // Back, but the buffer still holds points: new ones go behind them.
  write("a", 30, 35);
  sink_->wake();
  ASSERT_TRUE(drained());
  write("a", 35, 40);  // straight through again

  std::vector<std::string> want;
  for (std::int64_t t = 0; t < 30; ++t) want.push_back(bodyOf(point("a", t)));
  for (std::int64_t t = 0; t < 7; ++t) want.push_back(bodyOf(point("b", t)));
  want.emplace_back(R"({"message":"while away"})");
  for (std::int64_t t = 30; t < 40; ++t) want.push_back(bodyOf(point("a", t)));
  std::vector<std::string> got;
  for (const sdtest::Published& p : sent()) got.push_back(p.body);
  EXPECT_EQ(got, want);
  EXPECT_EQ(sent()[30].address, "data/b");
  EXPECT_EQ(sent()[37].address, "logs/warn/a");
  EXPECT_EQ(sink_->replayedPoints(), 32u);
}

// The broker takes part of a batch, then the connection breaks: the rest
// waits on disk, not counted as failed, and goes once the broker is back.
TEST_F(BufferedSinkTest, WhatTheBrokerDidNotTakeIsKept) {
  {
    std::lock_guard lk(mqtt_.mu);
    mqtt_.failAfter = 3;
  }
  std::vector<sdk::Point> pts;
  for (std::int64_t t = 0; t < 8; ++t) pts.push_back(point("a", t));
  pts.push_back(sdk::Point{"", "m", "n", {}, 9});  // refused: no uid
  std::vector<sdk::Error> errors(pts.size());
  sdk::BatchOutcome o = sink_->writeBatch(pts, errors);
  EXPECT_EQ(o.published, 3u);
  EXPECT_EQ(o.buffered, 5u);
  EXPECT_EQ(o.refused, 1u);
  EXPECT_EQ(o.failed, 0u);
  EXPECT_TRUE(errors[8]);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(errors[i]) << i;
  EXPECT_EQ(sink_->stats().points, 5u);
  {
    std::lock_guard lk(mqtt_.mu);
    mqtt_.failAfter.reset();
    mqtt_.lost = false;
  }
  sink_->wake();
  ASSERT_TRUE(drained());
  ASSERT_EQ(sent().size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sent()[i].body, bodyOf(pts[i])) << i;
}

// Stopped with points held, the next sink over the same folder sends them
// before anything new.
TEST_F(BufferedSinkTest, HeldPointsOutliveTheSink) {
  mqtt_.connected = false;
  write("a", 0, 12);
  sink_->stop();
  sink_.reset();
  mqtt_.connected = true;
  SetUp();
  write("a", 12, 15);  // behind the held ones
  sink_->wake();
  ASSERT_TRUE(drained());
  ASSERT_EQ(sent().size(), 15u);
  for (std::int64_t t = 0; t < 15; ++t) EXPECT_EQ(sent()[t].body, bodyOf(point("a", t))) << t;
}
