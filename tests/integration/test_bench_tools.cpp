// The benchmark's own tools against a real mosquitto: the raw publisher must
// send exactly the messages the driver would send, and data-count must
// report what arrived truthfully, or the benchmark's comparison means nothing.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "models/models.h"
#include "sdk/mqtt/mqtt_client.h"
#include "sdk/publish/publish.h"
#include "support/brokers.h"
#include "support/mqtt_collector.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

const char* const kRawPublisher = SD_BINARY_DIR "/tools/raw-publisher";
const char* const kDataCount = SD_BINARY_DIR "/tools/data-count";

std::unique_ptr<sdtest::Process> start(const char* exe, std::vector<std::string> args) {
  sdtest::ProcessOptions o;
  o.exe = exe;
  o.args = std::move(args);
  return std::make_unique<sdtest::Process>(o);
}

// A plain MQTT client of ours on the test's broker, to publish what the
// subscriber under test is to count.
sdk::Result<std::unique_ptr<sdk::MqttClient>> publisherTo(sdtest::MosquittoBroker& broker) {
  sdk::MqttOptions o;
  o.host = "127.0.0.1";
  o.port = broker.port();
  o.username = "";
  return sdk::MqttClient::connect(o, nullptr);
}

nlohmann::json lastJsonLine(sdtest::Process& p, const std::string& type) {
  auto line =
      p.waitForLine(sdtest::Stream::Out, sdtest::contains("\"type\":\"" + type + "\""), 20s);
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

// What the driver publishes for one step of the station simulator's sine
// (amplitude 1, 1 Hz, channels a sixteenth of a period apart), computed
// here independently of the tools.
std::string driverMessage(const std::string& uid, int channels, std::uint64_t step, double interval,
                          std::int64_t time) {
  sdk::Point p;
  p.Uid = p.NodeId = uid;
  p.ModelId = "bench";
  p.UnixTime = time;
  for (int c = 1; c <= channels; ++c) {
    models::Tag t;
    t.ID = (c < 10 ? "ch0" : "ch") + std::to_string(c);
    t.Num = c;
    t.FreqScale = 1;
    const double cycles = static_cast<double>(step) * interval + (c % 16) / 16.0;
    const auto x = static_cast<float>(std::sin(2 * std::numbers::pi * cycles));
    p.Fields.push_back(
        sdk::Field{sdk::Value::makeRecord(std::make_shared<const models::TagRecord>(t)),
                   sdk::Value::makeFloat32(x)});
  }
  std::string out;
  EXPECT_FALSE(sdk::encodePoint(p, out));
  return out;
}

TEST(RawPublisher, SendsTheDriversMessagesStampedAsTheDriverStampsABatch) {
  sdtest::MosquittoBroker broker;
  sdtest::MqttCollector sub(broker.port(), {"data/#"});
  // 2 devices, 3 channels, rounds of 4 steps of 1 ms, 3 rounds, a ring of 6
  // messages: rounds wrap around the ring mid-way.
  auto pub = start(kRawPublisher,
                   {"--port", std::to_string(broker.port()), "--devices", "2", "--channels", "3",
                    "--pkgs", "4", "--interval", "0.001", "--count", "3", "--ring", "6"});
  nlohmann::json done = lastJsonLine(*pub, "done");
  ASSERT_FALSE(done.is_null()) << pub->transcript();
  EXPECT_EQ(pub->waitExit(10s), 0);
  EXPECT_EQ(done["messages"], 24);
  auto msgs = sub.waitFor(24, 10s);
  ASSERT_EQ(msgs.size(), 24u);

  // Per round: device 0's 4 messages, then device 1's.
  for (std::size_t n = 0; n < msgs.size(); ++n) {
    const std::size_t round = n / 8, device = n % 8 / 4, i = n % 4;
    const std::string uid = "dev" + std::to_string(device);
    SCOPED_TRACE("message " + std::to_string(n));
    EXPECT_EQ(msgs[n].topic, "data/" + uid);
    auto time = nlohmann::json::parse(msgs[n].payload)["time"].get<std::int64_t>();
    const std::uint64_t step = (round * 4 + i) % 6;
    EXPECT_EQ(msgs[n].payload, driverMessage(uid, 3, step, 0.001, time));
    // One step of 1 ms between the points of a batch; the batch ends at
    // the round's own time.
    if (i > 0) {
      auto before = nlohmann::json::parse(msgs[n - 1].payload)["time"].get<std::int64_t>();
      EXPECT_EQ(time - before, 1);
    }
    if (i == 3) {
      EXPECT_LE(time, done["last_round_ms"].get<std::int64_t>());
    }
  }
}

TEST(DataCount, ReportsLagBackwardsAndSourcesPerPhase) {
  sdtest::MosquittoBroker broker;
  auto count = start(kDataCount, {"--port", std::to_string(broker.port()), "--topic", "data/#",
                                  "--progress", "0.05"});
  ASSERT_TRUE(count->waitForLine(sdtest::Stream::Out, sdtest::contains("ready"), 10s))
      << count->transcript();
  auto client = publisherTo(broker);
  ASSERT_FALSE(client.err) << client.err.text();

  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto message = [](std::int64_t t) {
    return "{\"uid\":\"a\",\"time\":" + std::to_string(t) + "}";
  };
  // Lags 100, 50, 20000 and 0 ms; a's time goes back once.
  for (auto [topic, payload] :
       std::vector<std::pair<std::string, std::string>>{{"data/a", message(now - 100)},
                                                        {"data/a", message(now - 50)},
                                                        {"data/a", message(now - 20000)},
                                                        {"data/b", message(now)},
                                                        {"data/b", "not a data message"}}) {
    ASSERT_FALSE(client.value->publish(topic, payload));
  }
  // The phase ends once everything above has arrived.
  ASSERT_TRUE(count->waitForLine(sdtest::Stream::Out, sdtest::contains("\"messages\":5,"), 10s))
      << count->transcript();
  count->signal(SIGUSR1);
  nlohmann::json report = lastJsonLine(*count, "report");
  ASSERT_FALSE(report.is_null()) << count->transcript();
  EXPECT_EQ(report["messages"], 5);
  EXPECT_EQ(report["untimed"], 1);
  EXPECT_EQ(report["backwards"], 1);
  EXPECT_EQ(report["sources"], nlohmann::json({{"data/a", 3}, {"data/b", 2}}));
  // Lags sorted: 0, 50, 100, 20000, each plus the delivery time.
  EXPECT_GE(report["lag_p50_ms"], 50);
  EXPECT_LT(report["lag_p50_ms"], 2000);
  EXPECT_GE(report["lag_p99_ms"], 20000);
  EXPECT_LT(report["lag_p99_ms"], 22000);
  EXPECT_EQ(report["lag_max_ms"], report["lag_p99_ms"]);

  // A new phase starts empty; its report is the last line, written on SIGTERM.
  count->signal(SIGTERM);
  auto line = count->waitForLine(sdtest::Stream::Out,
                                 sdtest::contains("{\"type\":\"report\",\"phase\":1,"), 10s);
  ASSERT_TRUE(line) << count->transcript();
  nlohmann::json last = nlohmann::json::parse(*line);
  EXPECT_EQ(last["type"], "report");
  EXPECT_EQ(last["messages"], 0);
  EXPECT_EQ(last["lag_p50_ms"], -1);
  EXPECT_EQ(count->waitExit(10s), 0);
  client.value->disconnect(0);
}

// A step back onto a message that came before is a re-sent one; onto a
// message never seen, a reordering. Only --report-backwards tells them.
TEST(DataCount, ReportBackwardsTellsDuplicatesFromReorderings) {
  sdtest::MosquittoBroker broker;
  auto count = start(kDataCount, {"--port", std::to_string(broker.port()), "--topic", "data/#",
                                  "--progress", "0.05", "--report-backwards", "1"});
  ASSERT_TRUE(count->waitForLine(sdtest::Stream::Out, sdtest::contains("ready"), 10s))
      << count->transcript();
  auto client = publisherTo(broker);
  ASSERT_FALSE(client.err) << client.err.text();
  auto message = [](std::int64_t t) {
    return "{\"uid\":\"a\",\"time\":" + std::to_string(t) + "}";
  };
  // a: 1000 and 1020 came, 1010 is new (a reordering), then 1020 and 1030
  // again after 1040 (re-sent); b: its 1000 again, its second step back
  // beyond the one line it may tell.
  const std::vector<std::pair<std::string, std::int64_t>> sent = {
      {"data/a", 1000}, {"data/a", 1020}, {"data/a", 1010}, {"data/a", 1030},
      {"data/a", 1040}, {"data/a", 1020}, {"data/a", 1030}, {"data/a", 1050},
      {"data/b", 1000}, {"data/b", 1001}, {"data/b", 1000}, {"data/b", 999}};
  for (const auto& [topic, t] : sent) ASSERT_FALSE(client.value->publish(topic, message(t)));
  ASSERT_TRUE(count->waitForLine(sdtest::Stream::Out, sdtest::contains("\"messages\":12,"), 10s))
      << count->transcript();
  count->signal(SIGTERM);
  nlohmann::json report = lastJsonLine(*count, "report");
  ASSERT_FALSE(report.is_null()) << count->transcript();
  EXPECT_EQ(report["backwards"], 4);
  EXPECT_EQ(report["backwards_dup"], 2);
  EXPECT_EQ(report["duplicates"], 3);
  EXPECT_EQ(count->waitExit(10s), 0);
  // a's first step back ends at 1030; b's is still followed at the end.
  std::vector<nlohmann::json> told;
  for (const std::string& line : count->lines(sdtest::Stream::Err)) {
    if (line.find("\"type\":\"backwards\"") != std::string::npos) {
      told.push_back(nlohmann::json::parse(line));
    }
  }
  ASSERT_EQ(told.size(), 2u) << count->transcript();
  nlohmann::json a = told[0]["source"] == "data/a" ? told[0] : told[1];
  nlohmann::json b = told[0]["source"] == "data/a" ? told[1] : told[0];
  EXPECT_EQ(a, nlohmann::json::parse(R"({"type":"backwards","source":"data/a","index":2,
      "prev_time":1020,"time":1010,"step_ms":10,"duplicate":false,"lowest":1010,"run":1,
      "run_duplicates":0})"));
  EXPECT_EQ(b, nlohmann::json::parse(R"({"type":"backwards","source":"data/b","index":2,
      "prev_time":1001,"time":1000,"step_ms":1,"duplicate":true,"lowest":999,"run":2,
      "run_duplicates":1})"));
  client.value->disconnect(0);
}

}  // namespace
