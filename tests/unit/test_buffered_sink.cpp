// The buffered data sink against a fake broker: straight through while the
// broker is up and nothing waits, to disk while it is away (and behind
// whatever waits), sent oldest first once it is back, logs included.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/console.h"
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
  for (std::int64_t t = 0; t < 15; ++t) {
    EXPECT_EQ(sent()[static_cast<std::size_t>(t)].body, bodyOf(point("a", t))) << t;
  }
}

namespace {

// A broker path that acknowledges each resend only when the sink ends it,
// after the next is begun: the sender's pipeline seen from the broker's
// side. `lossAt` loses the connection once that many points are
// acknowledged, in the middle of a resend, with the first point of the
// one behind it taken too (its acknowledgement lost with the connection).
class PipelineBroker final : public sdk::DataSink {
 public:
  sdk::Error write(const sdk::Point&, bool*) override { return sdk::Error("unused"); }
  // Everything goes to the buffer: the drain alone is under test.
  sdk::BatchOutcome writeBatch(std::span<const sdk::Point> points,
                               std::span<sdk::Error> errors) override {
    for (std::size_t i = 0; i < points.size(); ++i) errors[i] = sdk::Error("Not Connected");
    return sdk::BatchOutcome{0, 0, points.size(), 0};
  }
  std::size_t resend(std::span<const sdk::EncodedPoint>, sdk::Error& err) override {
    err = sdk::Error("the drain resends in two halves");
    return 0;
  }
  void resendBegin(std::span<const sdk::EncodedPoint> messages) override {
    std::lock_guard lk(mu);
    // Kept as views, read only when the resend is ended: the bodies must
    // live as long as their resend, as a broker's framing needs them to.
    Flight f{{}, connected};
    for (const sdk::EncodedPoint& m : messages) f.bodies.push_back(m.body);
    flights_.push_back(std::move(f));
    mostInFlight = std::max(mostInFlight, flights_.size());
  }
  std::size_t resendEnd(sdk::Error& err) override {
    std::lock_guard lk(mu);
    Flight f = std::move(flights_.front());
    flights_.erase(flights_.begin());
    // A point leaves the buffer only once acknowledged.
    if (held && held() < unacked) heldTooFew = true;
    std::size_t taken = f.live ? f.bodies.size() : 0;
    const bool loss = f.live && lossAt && acked + taken > *lossAt;
    if (loss) taken = *lossAt - acked;
    delivered.insert(delivered.end(), f.bodies.begin(),
                     f.bodies.begin() + static_cast<std::ptrdiff_t>(taken));
    if (loss) {
      lossAt.reset();
      connected = false;
      if (!flights_.empty() && flights_.front().live) {
        duplicate = std::string(flights_.front().bodies.front());
        delivered.push_back(duplicate);
        flights_.front().live = false;
      }
    }
    acked += taken;
    unacked -= taken;
    err = taken < f.bodies.size() ? sdk::Error("The connection was lost.") : sdk::Error();
    ended.notify_all();
    return taken;
  }
  bool up() const override { return connected.load(); }

  std::mutex mu;
  std::condition_variable ended;  // a resend ended
  std::atomic<bool> connected{false};
  std::optional<std::size_t> lossAt;
  std::vector<std::string> delivered;
  std::string duplicate;
  std::size_t mostInFlight = 0;
  std::size_t acked = 0;
  std::uint64_t unacked = 0;  // points buffered and not yet acknowledged
  std::function<std::uint64_t()> held;
  bool heldTooFew = false;

 private:
  struct Flight {
    std::vector<std::string_view> bodies;
    bool live = true;  // sent while connected: the broker may take it
  };
  std::vector<Flight> flights_;
};

}  // namespace

// The buffer drained through a broker that acknowledges late and is lost
// in the middle of a batch: two batches in flight at a time, a point
// leaves the disk only once acknowledged, and after the loss what was not
// acknowledged goes again, in order; the one duplicate is a point that was
// in flight.
TEST(BufferedSinkPipeline, LateAcknowledgementsAndALossInMidBatch) {
  sdtest::TempDir dir;
  sdk::buffer::StoreOptions so;
  so.folder = dir.path() / "buf";
  so.segmentBytes = 4096;  // batches that span segments
  auto store = sdk::buffer::Store::open(so);
  ASSERT_FALSE(store.err) << store.err.text();
  PipelineBroker broker;
  sdk::BufferOptions o;
  o.syncEvery = 50ms;
  o.recheck = 20ms;
  o.drainBatch = 7;
  auto s = sdk::BufferedSink::open(broker, nullptr, std::move(store.value), o);
  ASSERT_FALSE(s.err) << s.err.text();
  sdk::BufferedSink& sink = *s.value;
  broker.held = [&] { return sink.stats().points; };

  constexpr std::int64_t kPoints = 200;
  std::vector<sdk::Point> pts;
  for (std::int64_t t = 0; t < kPoints; ++t) pts.push_back(point("a", t));
  std::vector<sdk::Error> errors(pts.size());
  {
    std::lock_guard lk(broker.mu);
    broker.unacked = kPoints;
    broker.lossAt = 61;  // in the middle of the 9th batch
  }
  EXPECT_EQ(sink.writeBatch(pts, errors).buffered, pts.size());
  broker.connected = true;
  sink.wake();
  {
    std::unique_lock lk(broker.mu);
    ASSERT_TRUE(broker.ended.wait_for(lk, 10s, [&] { return !broker.connected; }));
  }
  // Lost: the drain stopped short; the broker is back.
  broker.connected = true;
  sink.wake();
  {
    std::unique_lock lk(broker.mu);
    ASSERT_TRUE(broker.ended.wait_for(lk, 10s, [&] { return broker.acked == kPoints; }));
  }
  sink.stop();

  std::lock_guard lk(broker.mu);
  EXPECT_EQ(sink.stats().messages, 0u);
  EXPECT_EQ(broker.mostInFlight, sdk::DataSink::kResendDepth);
  EXPECT_FALSE(broker.heldTooFew);
  // The next batch's first, taken before the loss: within a batch of the
  // first point not acknowledged.
  std::int64_t dup = 0;
  while (dup < kPoints && bodyOf(pts[static_cast<std::size_t>(dup)]) != broker.duplicate) ++dup;
  EXPECT_GT(dup, 61);
  EXPECT_LE(dup, 61 + 7);
  std::vector<std::string> want;
  for (std::int64_t t = 0; t < 61; ++t) want.push_back(bodyOf(pts[static_cast<std::size_t>(t)]));
  want.push_back(broker.duplicate);
  for (std::int64_t t = 61; t < kPoints; ++t) {
    want.push_back(bodyOf(pts[static_cast<std::size_t>(t)]));
  }
  EXPECT_EQ(broker.delivered, want) << [&] {
    std::string times;  // the bodies' "time", shorter to read than the bodies
    for (const std::string& b : broker.delivered) times += b.substr(b.rfind(':') + 1) + " ";
    return times;
  }();
}

namespace {

// Console lines caught instead of written; from any thread.
struct CaughtLines {
  CaughtLines() {
    sdk::console::setThreshold(sdk::console::Level::Warning);
    sdk::console::setSinkForTesting(
        [](void* ctx, std::string_view line) {
          auto* self = static_cast<CaughtLines*>(ctx);
          std::lock_guard lk(self->mu);
          self->lines.emplace_back(line);
        },
        this);
  }
  ~CaughtLines() { sdk::console::setSinkForTesting(nullptr, nullptr); }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace

// A segment as an earlier build (text bodies) and this one (packed bodies)
// leave it, with a packed body damaged past its checksum: the text goes as
// it is, the packed as the very text, and the damaged one is skipped with a
// warning and counted as dropped, the rest going on behind it.
TEST(BufferedSinkKinds, TextAndPackedBodiesAreSentAsTextTheUnreadableSkipped) {
  using sdk::buffer::Kind;
  sdtest::TempDir dir;
  const auto folder = dir.path() / "buf";
  std::filesystem::create_directories(folder);
  std::vector<sdk::Point> pts;
  for (std::int64_t t = 0; t < 3; ++t) pts.push_back(point("a", t));
  std::string packed[3];
  for (std::size_t i = 0; i < 3; ++i) {
    bool isPacked = false;
    ASSERT_FALSE(sdk::appendPackedPoint(pts[i], packed[i], isPacked));
    ASSERT_TRUE(isPacked);
  }
  const std::string text = bodyOf(pts[0]);
  const std::string log = R"({"message":"kept"})";
  const std::string cut = packed[2].substr(0, packed[2].size() - 1);
  std::string seg(sdk::buffer::kSegmentMagic);
  const std::vector<sdk::buffer::Record> records = {
      {Kind::Data, 0, "a", text},
      {Kind::PackedData, 1, "a", packed[1]},
      {Kind::PackedData, 5, "a", cut},
      {Kind::Log, 6, "logs/warn/a", log},
      {Kind::PackedData, 2, "a", packed[2]},
  };
  for (const sdk::buffer::Record& r : records) ASSERT_TRUE(sdk::buffer::appendRecord(seg, r));
  {
    std::ofstream f(folder / "00000000000000000001.seg", std::ios::binary);
    f << seg;
  }

  sdk::buffer::StoreOptions so;
  so.folder = folder;
  auto store = sdk::buffer::Store::open(so);
  ASSERT_FALSE(store.err) << store.err.text();
  sdtest::FakeMqtt mqtt;
  mqtt.connected = false;
  sdk::MqttDataSink inner(&mqtt);
  sdk::BufferOptions o;
  o.recheck = 20ms;
  CaughtLines caught;
  auto s = sdk::BufferedSink::open(inner, &mqtt, std::move(store.value), o);
  ASSERT_FALSE(s.err) << s.err.text();
  sdk::BufferedSink& sink = *s.value;
  EXPECT_EQ(sink.stats().points, 4u);
  EXPECT_EQ(sink.stats().messages, 5u);

  mqtt.connected = true;
  sink.wake();
  std::mutex waitMu;
  std::condition_variable waitCv;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sink.stats().messages > 0 && std::chrono::steady_clock::now() < end) {
    std::unique_lock lk(waitMu);
    waitCv.wait_for(lk, 5ms);  // nothing announces the drain's end: look again shortly
  }
  sink.stop();
  EXPECT_EQ(sink.stats().messages, 0u);
  std::vector<std::string> got;
  {
    std::lock_guard lk(mqtt.mu);
    for (const sdtest::Published& p : mqtt.sent) got.push_back(p.body);
  }
  EXPECT_EQ(got, (std::vector<std::string>{text, bodyOf(pts[1]), log, bodyOf(pts[2])}));
  EXPECT_EQ(sink.stats().droppedPoints, 1u);
  EXPECT_EQ(sink.replayedPoints(), 3u);
  const std::vector<std::string> lines = caught.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("buffer: a data point cannot be read back, skipped, packed data "
                          "message damaged at byte "),
            std::string::npos)
      << lines[0];
}
