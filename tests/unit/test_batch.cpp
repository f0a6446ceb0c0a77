// The batch sender: steps, decimation by FreqScale, time stamps, and the
// guards against absurd batches and intervals; each batch sent as the
// sender thread sends it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <vector>

#include "service/batch.h"
#include "service/device_log.h"
#include "service/sender.h"
#include "service/tag_check.h"
#include "support/recording_app.h"

using service::Clock;
using service::VData;

namespace {

constexpr std::int64_t kTsMs = 1'600'000'000'000;
const Clock::time_point kTs{std::chrono::milliseconds(kTsMs)};

models::Tag tag(std::string id, std::int64_t num, std::int64_t freqScale) {
  models::Tag t;
  t.ID = std::move(id);
  t.Num = num;
  t.FreqScale = freqScale;
  return t;
}

models::Device device(std::vector<models::Tag> tags) {
  models::Device d;
  d.Id = "dev-1";
  d.Uid = "uid-1";
  d.DeviceConfig.Settings.ModelID = "model-1";
  d.DeviceConfig.Tags = std::move(tags);
  return d;
}

// A packet whose sample k is base + k.
VData packet(std::int64_t chan, std::int64_t pkgs, float interval, float base = 0) {
  VData v;
  v.ChanNum = chan;
  v.pkgs = pkgs;
  v.interval = interval;
  for (std::int64_t k = 0; k < pkgs; ++k) v.data.push_back(base + static_cast<float>(k));
  return v;
}

struct Sent {
  std::int64_t time;
  std::vector<std::pair<std::string, double>> fields;
  bool operator==(const Sent&) const = default;
};

std::vector<Sent> sent(const sdtest::RecordingApp& app) {
  std::vector<Sent> out;
  for (const auto& p : app.points()) {
    Sent s{p.time, {}};
    for (const auto& f : p.fields) s.fields.emplace_back(f.tagId, f.value);
    out.push_back(std::move(s));
  }
  return out;
}

// The device's tags as the configuration check accepts them, and a sender
// for its points.
class Device {
 public:
  Device(const models::Device& d, sdtest::RecordingApp& app) : log_(app, d.Uid) {
    error_ = service::acceptTags(d, log_, accepted_);
    sender_.emplace(service::PointIdentity{d.Uid, d.DeviceConfig.Settings.ModelID, d.Id,
                                           log_.uidProblem().empty()},
                    app, counters_);
  }
  const sdk::Error& error() const { return error_; }
  // Sends one batch of `data`, gathered with the device's tags, as the
  // sender thread does with its stop token.
  void send(std::vector<VData> data, std::stop_token stop = {}) {
    sender_->send(service::batchOf(accepted_.table, kTs, std::move(data)), std::move(stop));
  }
  const service::SenderCounters& counters() const { return counters_; }

 private:
  service::DeviceLog log_;
  service::AcceptedTags accepted_;
  sdk::Error error_;
  service::SenderCounters counters_;
  std::optional<service::Sender> sender_;
};

class BatchSend : public ::testing::Test {
 protected:
  // Checks the device's tags and makes its sender; every tag must be accepted.
  Device& make(std::vector<models::Tag> tags) {
    std::size_t n = tags.size();
    dev_.emplace(device(std::move(tags)), app_);
    EXPECT_FALSE(dev_->error());
    EXPECT_TRUE(app_.logs("error").empty()) << n << " tags, some refused";
    return *dev_;
  }
  std::uint64_t pointsWritten() const { return dev_->counters().pointsWritten.load(); }

  sdtest::ConsoleCapture console_{sdk::console::Level::Warning};
  sdtest::RecordingApp app_;
  std::optional<Device> dev_;
};

TEST_F(BatchSend, OneChannelStampsStepsBackFromTheBatchTime) {
  make({tag("t1", 1, 1)}).send({packet(1, 3, 0.001f)});
  std::vector<Sent> want = {
      {kTsMs - 3, {{"t1", 0}}}, {kTsMs - 2, {{"t1", 1}}}, {kTsMs - 1, {{"t1", 2}}}};
  EXPECT_EQ(sent(app_), want);
  auto points = app_.points();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].uid, "uid-1");
  EXPECT_EQ(points[0].modelId, "model-1");
  EXPECT_EQ(points[0].nodeId, "dev-1");
  EXPECT_EQ(points[0].fields[0].kind, sdk::Kind::Float32);
  EXPECT_EQ(pointsWritten(), 3u);
  EXPECT_EQ(dev_->counters().batchesSent.load(), 1u);
}

TEST_F(BatchSend, SlowerChannelContributesEveryFreqScaleSteps) {
  // B (FreqScale 2, 2 samples) arrives last: the batch spans 4 base steps.
  make({tag("a", 1, 1), tag("b", 2, 2)}).send({packet(1, 4, 0.001f, 10), packet(2, 2, 0.001f, 20)});
  std::vector<Sent> want = {{kTsMs - 4, {{"a", 10}, {"b", 20}}},
                            {kTsMs - 3, {{"a", 11}}},
                            {kTsMs - 2, {{"a", 12}, {"b", 21}}},
                            {kTsMs - 1, {{"a", 13}}}};
  EXPECT_EQ(sent(app_), want);
}

// Over more steps than one write to the host holds, a point's slot is
// filled again with other tags in other places: each step has exactly its
// own tags and values.
TEST_F(BatchSend, ReusedPointsCarryEachStepsOwnTags) {
  make({tag("a", 1, 3), tag("b", 2, 1)})
      .send({packet(1, 64, 0.001f, 1000), packet(2, 192, 0.001f, 0)});
  auto points = sent(app_);
  ASSERT_EQ(points.size(), 192u);
  for (std::size_t k = 0; k < points.size(); ++k) {
    std::vector<std::pair<std::string, double>> want;
    if (k % 3 == 0) want.emplace_back("a", 1000.0 + static_cast<double>(k / 3));
    want.emplace_back("b", static_cast<double>(k));
    EXPECT_EQ(points[k].fields, want) << "step " << k;
  }
}

TEST_F(BatchSend, StepsWithNothingDueSendNothing) {
  make({tag("t", 3, 2)}).send({packet(3, 10, 0.001f)});
  auto points = sent(app_);
  ASSERT_EQ(points.size(), 10u);
  for (std::size_t k = 0; k < points.size(); ++k) {
    // Even steps 0, 2, .. 18 of 20, each one step of 1 ms.
    EXPECT_EQ(points[k].time, kTsMs - 20 + static_cast<std::int64_t>(2 * k));
    EXPECT_EQ(points[k].fields, (std::vector<std::pair<std::string, double>>{{"t", double(k)}}));
  }
  EXPECT_EQ(console_.count("msg=\"send nothing\""), 10u);
}

// A packet whose span does not match its tags: 9,216 steps, 8,192 of them
// with nothing due. The warnings of a flood collapse into the first few
// and a summary at most once a second.
TEST_F(BatchSend, AFloodOfSendNothingCollapses) {
  make({tag("a", 1, 1), tag("b", 2, 9)}).send({packet(1, 1024, 0.001f), packet(2, 1024, 0.001f)});
  EXPECT_EQ(sent(app_).size(), 1024u);
  const std::size_t lines = console_.count("send nothing");
  EXPECT_GE(lines, service::kWarningBurst);
  // The sender may cross a second or two of summaries on a slow machine.
  EXPECT_LE(lines, service::kWarningBurst + 3);
  // A second batch at once writes no line until a second has passed.
  console_.clear();
  dev_->send({packet(1, 1024, 0.001f), packet(2, 1024, 0.001f)});
  EXPECT_LE(console_.count("send nothing"), 3u);
  for (const std::string& l : console_.matching("send nothing")) {
    EXPECT_NE(l.find("msg=\"send nothing ... repeated "), std::string::npos) << l;
  }
}

TEST_F(BatchSend, PacketsOfAnotherSpanAndChannelsTwice) {
  make({tag("a", 1, 1), tag("b", 2, 1)})
      .send({packet(1, 4, 0.001f, 100), packet(2, 5, 0.001f, 0), packet(2, 5, 0.001f, 50)});
  auto points = sent(app_);
  ASSERT_EQ(points.size(), 5u);
  // The 4-sample packet takes no part; channel 2 is in the batch twice.
  EXPECT_EQ(points[4].fields, (std::vector<std::pair<std::string, double>>{{"b", 4}, {"b", 54}}));
}

TEST_F(BatchSend, SeveralTagsOfOneChannelInAcceptedOrder) {
  make({tag("x", 4, 1), tag("y", 4, 1)}).send({packet(4, 1, 0.5f, 7)});
  std::vector<Sent> want = {{kTsMs - 500, {{"x", 7}, {"y", 7}}}};
  EXPECT_EQ(sent(app_), want);
}

TEST(DeltaNano, IsComputedInFloatAndGuarded) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float interval;
    std::optional<std::int64_t> want;
  } cases[] = {
      {0.3f, 300'000'000},  // a 64-bit product would give 300 000 011
      {100.0f, 99'999'997'952},
      {0.0001f, 100'000},
      {0.001f, 1'000'000},
      {0.0f, 0},
      {-0.0f, 0},
      {-0.001f, std::nullopt},
      {-inf, std::nullopt},
      {inf, std::nullopt},
      {nan, std::nullopt},
      {1e10f, std::nullopt},  // 1e19 ns is beyond the 64-bit range
  };
  for (const Case& c : cases) EXPECT_EQ(service::deltaNanoOf(c.interval), c.want) << c.interval;
}

TEST(SpanOf, IsCheckedAndCapped) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t pkgs, freqScale;
    std::optional<std::int64_t> want;
  } cases[] = {
      {10, 2, 20},
      {1024, 1024, 1024 * 1024},
      {1024, 1025, std::nullopt},
      {3, max, std::nullopt},
      {0, 7, 0},
      {5, -2, -10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::spanOf(c.pkgs, c.freqScale), c.want) << c.pkgs << " x " << c.freqScale;
  }
}

TEST_F(BatchSend, StepLengthIsTheSmallestIntervalNaNNeverWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // All intervals 100 or above (or NaN): the step stays 100 s in float.
  make({tag("a", 1, 1), tag("b", 2, 1)}).send({packet(1, 1, nan), packet(2, 1, 250.0f)});
  auto points = sent(app_);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].time, (kTsMs * 1'000'000 - 99'999'997'952) / 1'000'000);
}

TEST_F(BatchSend, TenSubMillisecondStepsShareOneStamp) {
  make({tag("t", 1, 1)}).send({packet(1, 10, 0.0001f)});
  auto points = sent(app_);
  ASSERT_EQ(points.size(), 10u);
  for (const auto& p : points) EXPECT_EQ(p.time, kTsMs - 1);
}

TEST_F(BatchSend, AbsurdBatchesSendNothing) {
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
  struct Case {
    const char* name;
    std::int64_t freqScale;
    VData last;
    const char* warning;  // nullptr: silent
  } cases[] = {
      {"overflowing span", huge, packet(1, 3, 0.001f), "batch too long, send nothing"},
      {"over the step cap", 1025, packet(1, 1024, 0.001f), "batch too long, send nothing"},
      {"negative interval", 1, packet(1, 3, -0.5f), "invalid batch interval, send nothing"},
      {"-inf interval", 1, packet(1, 3, -std::numeric_limits<float>::infinity()),
       "invalid batch interval, send nothing"},
      {"negative FreqScale", -2, packet(1, 3, 0.001f), nullptr},
      {"no samples", 1, packet(1, 0, 0.001f), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdtest::RecordingApp app;
    Device p(device({tag("t", 1, c.freqScale)}), app);
    ASSERT_FALSE(p.error());
    console_.clear();  // the check's own lines are not the sender's
    p.send({c.last});
    EXPECT_EQ(app.writeCalls(), 0u);
    if (c.warning != nullptr) {
      EXPECT_EQ(console_.count(c.warning), 1u);
    } else {
      EXPECT_EQ(console_.lines().size(), 0u);
    }
  }
}

TEST_F(BatchSend, FailedWriteDoesNotStopLaterSteps) {
  app_.setWriteResult([](const sdk::Point& p) {
    return p.UnixTime == kTsMs - 2 ? sdk::Error("broker gone") : sdk::Error();
  });
  make({tag("t", 1, 1)}).send({packet(1, 3, 0.001f)});
  EXPECT_EQ(app_.writeCalls(), 3u);
  auto points = sent(app_);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].time, kTsMs - 1);
  EXPECT_EQ(console_.count("write point failed:  broker gone"), 1u);
  EXPECT_EQ(dev_->counters().writeFailures.load(), 1u);
  EXPECT_EQ(pointsWritten(), 2u);
}

// A uid no MQTT topic can hold fails every point: one line of the
// device's check says so, naming the device and the uid, instead of one
// line per point.
TEST_F(BatchSend, UnpublishableUidIsReportedOncePerDeviceNotPerPoint) {
  const struct {
    std::string uid;
    const char* line;  // nullptr: the uid is fine
  } cases[] = {
      {"a#b",
       "deviceID=dev-1, uid=\\\"a#b\\\": the uid holds \\\"#\\\", so none of its points or "
       "platform log messages can be published over MQTT; its failed points are counted, "
       "not logged one by one"},
      {"x+", "deviceID=dev-1, uid=\\\"x+\\\": the uid holds \\\"+\\\""},
      {"",
       "deviceID=dev-1, uid=\\\"\\\": the uid is empty, so none of its points can be published;"},
      {"ok/uid", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    console_.clear();
    sdtest::RecordingApp app;
    app.setWriteResult([](const sdk::Point&) { return sdk::Error("mqtt: invalid topic"); });
    models::Device d = device({tag("t", 1, 1)});
    d.Uid = c.uid;
    Device p(d, app);
    ASSERT_FALSE(p.error());
    p.send({packet(1, 5, 0.001f)});
    p.send({packet(1, 5, 0.001f)});
    EXPECT_EQ(p.counters().writeFailures.load(), 10u);
    if (c.line != nullptr) {
      EXPECT_EQ(console_.count(c.line), 1u)
          << (console_.lines().empty() ? "" : console_.lines()[0]);
      EXPECT_EQ(console_.count("write point failed"), 0u);
    } else {
      EXPECT_EQ(console_.count("the uid"), 0u);
      EXPECT_EQ(console_.count("write point failed"), 10u);
    }
  }
}

// The queue abandoned (its thread's stop requested) ends a long batch
// before its next write to the host; the write in hand completes.
TEST_F(BatchSend, AStopRequestEndsTheBatchBeforeTheNextWrite) {
  struct Case {
    const char* name;
    bool stopBefore;  // requested before the batch, else by its first point
    std::size_t wantWrites;
  } cases[] = {
      {"requested before", true, 0},
      {"requested during the first write", false, service::kPointsPerWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdtest::RecordingApp app;
    std::stop_source stop;
    if (c.stopBefore) stop.request_stop();
    app.setWriteResult([&stop](const sdk::Point&) {
      stop.request_stop();
      return sdk::Error();
    });
    Device d(device({tag("t", 1, 1)}), app);
    d.send({packet(1, 1000, 0.001f)}, stop.get_token());
    EXPECT_EQ(app.writeCalls(), c.wantWrites);
    EXPECT_EQ(d.counters().pointsWritten.load(), c.wantWrites);
    EXPECT_EQ(d.counters().batchesSent.load(), 0u);
  }
}

}  // namespace
