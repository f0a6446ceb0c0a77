// The MQTT client against two brokers nobody here wrote: mosquitto and
// RabbitMQ's MQTT plugin, each started by the test on its own ports. The
// same table of behaviours runs against both: logins, QoS 0 and QoS 1 at
// rate, a broker that stops answering, one that closes the connection, one
// restarted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/mqtt/mqtt_client.h"
#include "support/brokers.h"
#include "support/lost_calls.h"
#include "support/mqtt_collector.h"

namespace {

using namespace std::chrono_literals;

// One broker of either kind, seen through what the tests need of it.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual int port() const = 0;
  virtual std::string user() const = 0;
  virtual std::string password() const = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void restart() = 0;
};

class Mosquitto final : public Broker {
 public:
  Mosquitto() : b_({.requireAuth = true, .anonymousToo = true}) {}
  int port() const override { return b_.port(); }
  std::string user() const override { return b_.options().user; }
  std::string password() const override { return b_.options().password; }
  void pause() override { b_.pause(); }
  void resume() override { b_.resume(); }
  void restart() override { b_.restart(); }

 private:
  sdtest::MosquittoBroker b_;
};

class Rabbit final : public Broker {
 public:
  Rabbit() : b_({.mqtt = true}) {}
  bool ok() const { return b_.ok(); }
  const std::string& error() const { return b_.error(); }
  int port() const override { return b_.mqttPort(); }
  std::string user() const override { return b_.user(); }
  std::string password() const override { return b_.password(); }
  void pause() override { b_.pause(); }
  void resume() override { b_.resume(); }
  void restart() override { b_.restart(); }

 private:
  sdtest::RabbitBroker b_;
};

class MqttBrokers : public testing::TestWithParam<const char*> {
 protected:
  // RabbitMQ takes seconds to start: one node serves the whole suite.
  static void TearDownTestSuite() { rabbit_.reset(); }

  void SetUp() override {
    if (std::string(GetParam()) == "mosquitto") {
      broker_ = std::make_unique<Mosquitto>();
      return;
    }
    if (!rabbit_) rabbit_ = std::make_unique<Rabbit>();
    if (!rabbit_->ok()) GTEST_SKIP() << rabbit_->error();
  }
  Broker& broker() { return broker_ ? *broker_ : *rabbit_; }

  sdk::MqttOptions options(const std::string& clientId, int qos = 0) {
    sdk::MqttOptions o;
    o.host = "127.0.0.1";
    o.port = broker().port();
    o.clientId = clientId;
    o.username = "";
    o.qos = qos;
    return o;
  }

  static std::unique_ptr<Rabbit> rabbit_;
  std::unique_ptr<Broker> broker_;
};

std::unique_ptr<Rabbit> MqttBrokers::rabbit_;

TEST_P(MqttBrokers, LoginsWithAndWithoutCredentials) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"no credentials", "", "", true},
      {"right user and password", broker().user(), broker().password(), true},
      {"wrong password", broker().user(), "nope", false},
  };
  for (const Case& c : cases) {
    sdk::MqttOptions o = options(std::string("login-") + std::to_string(&c - cases));
    o.username = c.user;
    o.password = c.password;
    auto r = sdk::MqttClient::connect(o, {});
    EXPECT_EQ(!r.err, c.accepted) << c.name << ": " << r.err.text();
    if (!c.accepted) {
      EXPECT_NE(r.err.text().find("Connection Refused"), std::string::npos) << r.err.text();
    }
    if (r.value) r.value->disconnect(250);
  }
}

// Four publishers, batches of 250, at QoS 0 and QoS 1 (with a window small
// enough to fill): every message arrives, and at QoS 1 every one is done.
TEST_P(MqttBrokers, QosZeroAndOneAtRate) {
  constexpr int kThreads = 4, kBatches = 20, kEach = 250;
  for (int qos : {0, 1}) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    const std::string prefix = "rate" + std::to_string(qos);
    sdtest::MqttCollector sub(broker().port(), {prefix + "/#"});
    sdk::MqttOptions o = options(prefix, qos);
    o.maxInFlight = 64;
    auto r = sdk::MqttClient::connect(o, {});
    ASSERT_FALSE(r.err) << r.err.text();
    std::atomic<std::size_t> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        sdk::PublishBatch b;
        for (int n = 0; n < kBatches; ++n) {
          b.reset(r.value->batchQos());
          for (int i = 0; i < kEach; ++i) {
            b.begin(prefix + "/t" + std::to_string(t)).append(std::to_string(n * kEach + i));
            (void)b.end();
          }
          sdk::Error err;
          done += r.value->publishBatch(b, err);
        }
      });
    }
    for (auto& th : threads) th.join();
    const std::size_t total = kThreads * kBatches * kEach;
    EXPECT_EQ(done.load(), total);
    EXPECT_EQ(sub.waitFor(total, 60s).size(), total);
    r.value->disconnect(250);
  }
}

// A broker that stops answering: the keep-alive gives up with the ping
// text, and a QoS 1 batch sent meanwhile counts none of its points done.
TEST_P(MqttBrokers, ABrokerThatStopsAnsweringLosesTheConnection) {
  sdtest::LostCalls lost;
  sdk::MqttOptions o = options("silent", 1);
  o.keepAliveSec = 5;
  o.pingTimeoutSec = 1;
  o.checkIntervalMs = 200;
  auto r = sdk::MqttClient::connect(o, lost.handler());
  ASSERT_FALSE(r.err) << r.err.text();
  broker().pause();
  sdk::PublishBatch b;
  b.reset(1);
  for (int i = 0; i < 10; ++i) {
    b.begin("silent/x").append("{}");
    (void)b.end();
  }
  sdk::Error err;
  const std::size_t n = r.value->publishBatch(b, err);
  auto texts = lost.waitFor(1, 20s);
  broker().resume();
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.text(), "pingresp not received, disconnecting");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "pingresp not received, disconnecting");
  r.value->disconnect(250);
}

// A second client with the same id: the broker closes the first one's
// connection, which counts as lost once.
TEST_P(MqttBrokers, ABrokerThatClosesTheConnection) {
  sdtest::LostCalls lost;
  auto first = sdk::MqttClient::connect(options("twin"), lost.handler());
  ASSERT_FALSE(first.err) << first.err.text();
  auto second = sdk::MqttClient::connect(options("twin"), {});
  ASSERT_FALSE(second.err) << second.err.text();
  auto texts = lost.waitFor(1, 20s);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "The connection was lost.");
  EXPECT_FALSE(first.value->isConnected());
  EXPECT_TRUE(second.value->isConnected());
  first.value->disconnect(250);
  second.value->disconnect(250);
}

// A broker restarted under a connected client: the loss is reported once,
// and the broker takes a new connection once it is back.
TEST_P(MqttBrokers, ABrokerRestarted) {
  sdtest::LostCalls lost;
  auto r = sdk::MqttClient::connect(options("restarted"), lost.handler());
  ASSERT_FALSE(r.err) << r.err.text();
  broker().restart();
  auto texts = lost.waitFor(1, 10s);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "The connection was lost.");
  auto again = sdk::MqttClient::connect(options("restarted"), {});
  EXPECT_FALSE(again.err) << again.err.text();
  if (again.value) again.value->disconnect(250);
  r.value->disconnect(250);
}

INSTANTIATE_TEST_SUITE_P(Both, MqttBrokers, testing::Values("mosquitto", "rabbitmq"),
                         [](const auto& paramInfo) { return std::string(paramInfo.param); });

}  // namespace
