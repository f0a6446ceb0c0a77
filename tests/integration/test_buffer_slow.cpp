// The on-disk buffer with the real processes: a broker that goes away in
// mid-run, or is not there at start, costs no point; the buffer outlives a
// killed driver; the cap drops the oldest.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/buffer/segment.h"
#include "support/brokers.h"
#include "support/e2e_rig.h"
#include "support/service_port.h"

namespace {

using namespace std::chrono_literals;
using sdtest::E2eRig;
using sdtest::Stream;

// Two stations with ramps, so that every point's message is its own.
void addTwoDevices(E2eRig& rig) {
  std::vector<std::string> args = sdtest::defaultStationArgs();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--waveform") args[i + 1] = "ramp";
  }
  const int p1 = rig.addStation(args).port();
  const int p2 = rig.addStation(args).port();
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = p1, .tags = {{"t1", 1}, {"t2", 2}}, .channels = 2},
       {.id = "d2", .uid = "u2", .port = p2, .tags = {{"t1", 1}, {"t2", 2}}, .channels = 2}}));
}

sdtest::DriverSettings buffered(const std::string& extra = "") {
  sdtest::DriverSettings s;
  s.logLevel = "warn";
  s.extraIni = "[buffer]\npath = buf\n" + extra;
  s.env["MQTT.QOS"] = "1";
  return s;
}

double metric(E2eRig& rig, const std::string& sample) {
  return sdtest::metricValue(sdtest::httpGet(rig.healthPort(), "/metrics"), sample);
}

// What one device's messages show: how many distinct points, and whether
// the first arrival of each came in time order (a repeat may come later:
// a point in flight at the loss is sent again).
struct Arrivals {
  std::size_t distinct = 0;
  bool inOrder = true;
  std::string firstDisorder;
};

// A batch is stamped from its arrival, so the steps of two batches in a row
// may overlap by a millisecond or so; a point out of its place behind an
// outage would be seconds back.
constexpr std::int64_t kBatchOverlapMs = 8;

Arrivals arrivals(const std::vector<sdtest::ReceivedMessage>& msgs) {
  Arrivals a;
  std::set<std::string> seen;
  std::int64_t last = INT64_MIN;
  for (const sdtest::ReceivedMessage& m : msgs) {
    if (!seen.insert(m.payload).second) continue;
    std::optional<sdtest::DataMessage> d = sdtest::parseDataMessage(m.payload);
    if (!d) continue;
    if (d->time + kBatchOverlapMs < last && a.inOrder) {
      a.inOrder = false;
      a.firstDisorder = "message " + std::to_string(seen.size()) + " at " +
                        std::to_string(d->time) + " after " + std::to_string(last);
    }
    last = std::max(last, d->time);
  }
  a.distinct = seen.size();
  return a;
}

// Stops the stations, then waits until the buffer is empty and every point
// the driver took from them has arrived; checks each device's order.
void expectEveryPointInOrder(E2eRig& rig) {
  rig.station(0).kill();
  rig.station(1).kill();
  for (const char* dev : {"d1", "d2"}) {
    const std::string uid = dev == std::string("d1") ? "u1" : "u2";
    const std::string written =
        "station_driver_points_written_total{device=\"" + std::string(dev) + "\"}";
    double want = -1;
    const bool all = sdtest::pollUntil(
        [&] {
          const std::string m = sdtest::httpGet(rig.healthPort(), "/metrics");
          want = sdtest::metricValue(m, written);
          return want > 0 && sdtest::metricValue(m, "station_driver_buffer_points") == 0 &&
                 arrivals(rig.mqtt().on("data/" + uid)).distinct == static_cast<std::size_t>(want);
        },
        60s, 200ms);
    const Arrivals a = arrivals(rig.mqtt().on("data/" + uid));
    EXPECT_TRUE(all) << dev << ": " << a.distinct << " distinct of " << want << "\n"
                     << rig.driver().transcript();
    EXPECT_TRUE(a.inOrder) << dev << ": " << a.firstDisorder;
  }
  EXPECT_EQ(metric(rig, "station_driver_write_failures_total{device=\"d1\"}"), 0);
  EXPECT_EQ(metric(rig, "station_driver_buffer_dropped_points_total"), 0);
}

std::size_t linesWith(E2eRig& rig, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& l : rig.driver().lines(Stream::Out)) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The process's peak resident set (VmHWM), in kB; -1 when unknown.
long peakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string brokerName(E2eRig& rig) {
  return "MQTT connection to tcp://127.0.0.1:" + std::to_string(rig.broker().port());
}

}  // namespace

TEST(Buffer, MqttBrokerGoneInMidRunCostsNoPoint) {
  E2eRig rig({.durableBroker = true});
  addTwoDevices(rig);
  rig.startPlatform();
  rig.startDriver(buffered());
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u2", 500, 20s)) << rig.transcript();

  rig.broker().stop();
  ASSERT_TRUE(
      rig.driver().waitForLine(Stream::Out, sdtest::contains(brokerName(rig) + " lost"), 20s))
      << rig.transcript();
  // Away long enough for thousands of points to wait on disk, and seen so.
  ASSERT_TRUE(sdtest::pollUntil([&] { return metric(rig, "station_driver_buffer_points") > 2000; },
                                20s, 100ms))
      << rig.transcript();
  EXPECT_NE(sdtest::httpGet(rig.healthPort(), "/healthz").find(" 503 "), std::string::npos);
  rig.broker().start();
  ASSERT_TRUE(
      rig.driver().waitForLine(Stream::Out, sdtest::contains(brokerName(rig) + " made again"), 30s))
      << rig.transcript();
  expectEveryPointInOrder(rig);
  EXPECT_GT(metric(rig, "station_driver_buffer_replayed_points_total"), 2000);
  // The driver never ended: one loss line, one return line.
  EXPECT_FALSE(rig.driver().waitExit(0ms).has_value());
  EXPECT_EQ(linesWith(rig, " lost:"), 1u);
  EXPECT_EQ(linesWith(rig, " made again"), 1u);
  // The buffer is on disk, not in memory.
  if (!sdtest::driverLaunched()) {
    const long peakKb = peakRssKb(rig.driver().pid());
    RecordProperty("peak_rss_kb", static_cast<int>(peakKb));
#ifndef SD_SANITIZED
    EXPECT_LT(peakKb, 64 * 1024) << "peak RSS " << peakKb << " kB";
#endif
  }
}

TEST(Buffer, BrokerDownAtStartIsNoExit) {
  E2eRig rig({.durableBroker = true});
  addTwoDevices(rig);
  rig.broker().stop();
  rig.startPlatform();
  rig.startDriver(buffered());
  ASSERT_TRUE(
      rig.driver().waitForLine(Stream::Out, sdtest::contains(brokerName(rig) + " lost"), 30s))
      << rig.transcript();
  ASSERT_TRUE(sdtest::pollUntil([&] { return metric(rig, "station_driver_buffer_points") > 1000; },
                                30s, 100ms))
      << rig.transcript();
  rig.broker().start();
  expectEveryPointInOrder(rig);
}

// Records readable in the buffer's segment files, as a next start would
// find them.
std::size_t recordsOnDisk(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".seg") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    sdk::buffer::SegmentReader r(bytes);
    sdk::buffer::Record rec;
    while (r.next(rec)) ++n;
  }
  return n;
}

std::size_t distinctPoints(E2eRig& rig) {
  return arrivals(rig.mqtt().on("data/u1")).distinct + arrivals(rig.mqtt().on("data/u2")).distinct;
}

double writtenPoints(E2eRig& rig) {
  const std::string m = sdtest::httpGet(rig.healthPort(), "/metrics");
  return sdtest::metricValue(m, "station_driver_points_written_total{device=\"d1\"}") +
         sdtest::metricValue(m, "station_driver_points_written_total{device=\"d2\"}");
}

TEST(Buffer, KilledDriverSendsItsBufferOnTheNextStart) {
  E2eRig rig({.durableBroker = true});
  addTwoDevices(rig);
  rig.startPlatform();
  rig.startDriver(buffered());
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 200, 20s)) << rig.transcript();
  rig.broker().stop();
  ASSERT_TRUE(sdtest::pollUntil([&] { return metric(rig, "station_driver_buffer_points") > 2000; },
                                30s, 100ms))
      << rig.transcript();
  rig.station(0).kill();
  rig.station(1).kill();
  // Nothing new comes; once the disk holds what the buffer counts (synced
  // at least once a second), the driver is killed.
  double held = 0;
  ASSERT_TRUE(sdtest::pollUntil(
      [&] {
        held = metric(rig, "station_driver_buffer_points");
        return held > 0 && recordsOnDisk(rig.dir() / "buf") == static_cast<std::size_t>(held);
      },
      10s, 100ms))
      << held << " held, " << recordsOnDisk(rig.dir() / "buf") << " on disk";
  const double written = writtenPoints(rig);
  rig.driver().signal(SIGKILL);
  ASSERT_TRUE(rig.driver().waitExit(10s).has_value());

  rig.broker().start();
  rig.startDriver(buffered());
  // Everything the stations gave arrives: before the outage, or from the
  // buffer the killed driver left.
  ASSERT_TRUE(sdtest::pollUntil(
      [&] { return distinctPoints(rig) >= static_cast<std::size_t>(written); }, 60s, 200ms))
      << distinctPoints(rig) << " of " << written << "\n"
      << rig.transcript();
  EXPECT_EQ(distinctPoints(rig), static_cast<std::size_t>(written));
  EXPECT_TRUE(arrivals(rig.mqtt().on("data/u1")).inOrder);
  EXPECT_TRUE(arrivals(rig.mqtt().on("data/u2")).inOrder);
  // The collector can see the last replayed points before the driver has
  // their acknowledgements, and so before it counts them.
  EXPECT_TRUE(sdtest::pollUntil(
      [&] { return metric(rig, "station_driver_buffer_replayed_points_total") == held; }, 10s,
      100ms))
      << metric(rig, "station_driver_buffer_replayed_points_total") << " replayed, " << held
      << " held";
}

TEST(Buffer, FullBufferDropsTheOldestCountedAndKeepsTheNewest) {
  E2eRig rig({.durableBroker = true});
  addTwoDevices(rig);
  rig.startPlatform();
  rig.startDriver(buffered("maxMB = 1\n"));
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 200, 20s)) << rig.transcript();
  rig.broker().stop();
  ASSERT_TRUE(sdtest::pollUntil(
      [&] { return metric(rig, "station_driver_buffer_dropped_points_total") > 1000; }, 60s, 200ms))
      << rig.transcript();
  rig.station(0).kill();
  rig.station(1).kill();
  const std::int64_t stoppedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  const double dropped = metric(rig, "station_driver_buffer_dropped_points_total");
  EXPECT_LE(metric(rig, "station_driver_buffer_bytes"), 1 << 20);
  const double written = writtenPoints(rig);
  rig.broker().start();
  ASSERT_TRUE(sdtest::pollUntil([&] { return metric(rig, "station_driver_buffer_points") == 0; },
                                60s, 200ms))
      << rig.transcript();
  // All but the dropped ones; the newest among them, the last written.
  EXPECT_GE(static_cast<double>(distinctPoints(rig)) + dropped, written);
  EXPECT_LT(static_cast<double>(distinctPoints(rig)), written);
  for (const char* topic : {"data/u1", "data/u2"}) {
    const std::vector<sdtest::ReceivedMessage> got = rig.mqtt().on(topic);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(arrivals(got).inOrder) << topic;
    // The newest points, those of the last moments before the stations
    // stopped, came through.
    std::int64_t newest = 0;
    for (const sdtest::ReceivedMessage& m : got) {
      if (auto d = sdtest::parseDataMessage(m.payload)) newest = std::max(newest, d->time);
    }
    EXPECT_GT(newest, stoppedMs - 2000) << topic;
  }
  // One warning for the whole outage (at most one a minute).
  EXPECT_EQ(linesWith(rig, "full: the oldest"), 1u);
}

namespace {

// One RabbitMQ node for the AMQP case: it takes seconds to start.
class BufferAmqp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rabbit = std::make_unique<sdtest::RabbitBroker>(); }
  static void TearDownTestSuite() { rabbit.reset(); }
  void SetUp() override {
    if (!rabbit->ok()) GTEST_SKIP() << rabbit->error();
  }
  static std::unique_ptr<sdtest::RabbitBroker> rabbit;
};
std::unique_ptr<sdtest::RabbitBroker> BufferAmqp::rabbit;

// Deliveries taken from a consumer by a thread of its own, by routing key,
// as the MQTT collector keeps its messages. The consumer's reads wait long
// enough never to give up inside a message.
class Deliveries {
 public:
  explicit Deliveries(sdtest::AmqpConsumer& c)
      : thread_([this, &c] {
          while (!stop_) {
            std::optional<sdtest::AmqpDelivery> d = c.next(500ms);
            if (!d) continue;
            std::lock_guard lk(mu_);
            byKey_[d->routingKey].push_back({d->routingKey, d->body, {}});
          }
        }) {}
  ~Deliveries() {
    stop_ = true;
    thread_.join();
  }
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  std::vector<sdtest::ReceivedMessage> of(const std::string& key) {
    std::lock_guard lk(mu_);
    return byKey_[key];
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, std::vector<sdtest::ReceivedMessage>> byKey_;
  std::thread thread_;
};

// The stations end; then the buffer must empty and every point written
// reach the consumer, each device's in time order.
void expectEveryPointInOrder(E2eRig& rig, Deliveries& got, std::chrono::seconds bound) {
  rig.station(0).kill();
  rig.station(1).kill();
  const bool all = sdtest::pollUntil(
      [&] {
        const std::string m = sdtest::httpGet(rig.healthPort(), "/metrics");
        return sdtest::metricValue(m, "station_driver_buffer_points") == 0 &&
               arrivals(got.of("data.u1")).distinct + arrivals(got.of("data.u2")).distinct ==
                   static_cast<std::size_t>(writtenPoints(rig));
      },
      bound, 100ms);
  EXPECT_TRUE(all) << arrivals(got.of("data.u1")).distinct << " + "
                   << arrivals(got.of("data.u2")).distinct << " of " << writtenPoints(rig) << "\n"
                   << rig.driver().transcript();
  EXPECT_TRUE(arrivals(got.of("data.u1")).inOrder) << arrivals(got.of("data.u1")).firstDisorder;
  EXPECT_TRUE(arrivals(got.of("data.u2")).inOrder) << arrivals(got.of("data.u2")).firstDisorder;
}

}  // namespace

// The node stops answering (SIGSTOP) for seconds while points flow: the
// unconfirmed publishes time out, the connection counts as lost, points
// wait on disk and every one arrives once the node answers again.
TEST_F(BufferAmqp, BrokerSilentInMidRunCostsNoPoint) {
  E2eRig rig;
  addTwoDevices(rig);
  sdtest::AmqpConsumer consumer(*rabbit, "data.#");
  rig.startPlatform();
  rig.startDriver(buffered("[data]\naction = rabbit\n[rabbit]\nhost = 127.0.0.1\nport = " +
                           std::to_string(rabbit->port()) + "\nusername = " + rabbit->user() +
                           "\npassword = " + rabbit->password() + "\n"));
  Deliveries got(consumer);
  ASSERT_TRUE(sdtest::pollUntil([&] { return got.of("data.u2").size() >= 500; }, 30s, 50ms))
      << rig.transcript();
  rabbit->pause();
  const std::string broker =
      "AMQP connection to amqp://127.0.0.1:" + std::to_string(rabbit->port()) + "/";
  const bool lost =
      rig.driver().waitForLine(Stream::Out, sdtest::contains(broker + " lost"), 30s).has_value();
  const bool held =
      lost && sdtest::pollUntil([&] { return metric(rig, "station_driver_buffer_points") > 2000; },
                                20s, 100ms);
  rabbit->resume();
  ASSERT_TRUE(lost) << rig.transcript();
  ASSERT_TRUE(held) << rig.transcript();
  ASSERT_TRUE(rig.driver().waitForLine(Stream::Out, sdtest::contains(broker + " made again"), 60s))
      << rig.transcript();
  expectEveryPointInOrder(rig, got, 60s);
  EXPECT_FALSE(rig.driver().waitExit(0ms).has_value());
}

// The node is killed in mid-run and started again (the same node, ports and
// data folder), as a crash and a service manager's restart would: the
// driver buffers while it is gone and sends everything once it is back; a
// durable queue bound before keeps the consumer's place, and the consumer
// dials again.
TEST_F(BufferAmqp, BrokerKilledAndRestartedCostsNoPoint) {
  E2eRig rig;
  addTwoDevices(rig);
  sdtest::AmqpConsumer consumer(*rabbit, "data.#", "buffer-restart");
  rig.startPlatform();
  rig.startDriver(buffered("[data]\naction = rabbit\n[rabbit]\nhost = 127.0.0.1\nport = " +
                           std::to_string(rabbit->port()) + "\nusername = " + rabbit->user() +
                           "\npassword = " + rabbit->password() + "\n"));
  Deliveries got(consumer);
  ASSERT_TRUE(sdtest::pollUntil([&] { return got.of("data.u2").size() >= 500; }, 30s, 50ms))
      << rig.transcript();
  const std::string broker =
      "AMQP connection to amqp://127.0.0.1:" + std::to_string(rabbit->port()) + "/";
  rabbit->restart();
  ASSERT_TRUE(rig.driver().waitForLine(Stream::Out, sdtest::contains(broker + " lost"), 10s))
      << rig.transcript();
  ASSERT_TRUE(rig.driver().waitForLine(Stream::Out, sdtest::contains(broker + " made again"), 60s))
      << rig.transcript();
  EXPECT_GT(metric(rig, "station_driver_buffer_replayed_points_total") +
                metric(rig, "station_driver_buffer_points"),
            0);
  expectEveryPointInOrder(rig, got, 90s);
  EXPECT_GE(consumer.reconnects(), 1);
  EXPECT_FALSE(rig.driver().waitExit(0ms).has_value());
  EXPECT_EQ(linesWith(rig, " lost:"), 1u);
}
