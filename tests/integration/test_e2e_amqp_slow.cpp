// The AMQP path end to end: with the data action "rabbit" the driver
// publishes its points to the exchange "data" of a real RabbitMQ node,
// while its platform log messages still go to MQTT. A private node takes
// some 20 s to start, so the whole path is one test.

#include <amqp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/brokers.h"
#include "support/e2e_rig.h"

namespace {

using namespace std::chrono_literals;
using sdtest::E2eRig;
using sdtest::Stream;

class EndToEndAmqp : public ::testing::Test {
 protected:
  // One node for the suite: it takes seconds to start.
  static void SetUpTestSuite() { rabbit = std::make_unique<sdtest::RabbitBroker>(); }
  static void TearDownTestSuite() { rabbit.reset(); }

  void SetUp() override {
    if (!rabbit->ok()) GTEST_SKIP() << rabbit->error();
  }

  // The driver's settings for the data action "rabbit" against the node.
  static std::string rabbitIni(const std::string& password) {
    return "[data]\naction = rabbit\n[rabbit]\nhost = 127.0.0.1\nport = " +
           std::to_string(rabbit->port()) + "\nusername = " + rabbit->user() +
           "\npassword = " + password + "\n";
  }

  static std::unique_ptr<sdtest::RabbitBroker> rabbit;
};

std::unique_ptr<sdtest::RabbitBroker> EndToEndAmqp::rabbit;

TEST_F(EndToEndAmqp, DataOverAmqpLogsOverMqttAndARefusedLoginEndsTheStart) {
  E2eRig rig;
  int good = rig.addStation().port();
  std::vector<std::string> refusing = sdtest::defaultStationArgs();
  refusing.back() = "$E183!";  // the start reply
  int bad = rig.addStation(refusing).port();
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = good, .tags = {{"t2", 2}, {"t1", 1}}, .channels = 2},
       {.id = "d2", .uid = "u2", .port = bad, .tags = {{"t1", 1}}, .channels = 2}}));
  sdtest::AmqpConsumer consumer(*rabbit, "data.#");
  rig.startPlatform();
  sdtest::DriverSettings s;
  s.extraIni = rabbitIni(rabbit->password());
  rig.startDriver(s);

  static const std::regex body(
      R"(^\{"uid":"u1","modelId":"m1","nodeId":"d1","fields":\{"t1":1\.5,"t2":1\.5\},)"
      R"("time":(\d+)\}$)");
  std::vector<std::int64_t> times;
  for (int i = 0; i < 24; ++i) {
    auto d = consumer.next(20s);
    ASSERT_TRUE(d) << "delivery " << i << "\n" << rig.transcript();
    EXPECT_EQ(d->exchange, "data");
    EXPECT_EQ(d->routingKey, "data.u1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(d->body, m, body)) << d->body;
    times.push_back(std::stoll(m[1].str()));
    EXPECT_EQ(d->contentType, "text/plain");
    EXPECT_EQ(d->deliveryMode, 1);
    EXPECT_EQ(d->propertyFlags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
  }
  // Batches of 8 steps, 1 ms apart.
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (i % 8 != 0) {
      EXPECT_EQ(times[i] - times[i - 1], 1) << i;
    }
  }

  // The refusal still reaches the platform over MQTT; no data goes there.
  EXPECT_TRUE(rig.mqtt().waitForPayload("logs/error/u2", "start broadcasting data failed: ", 10s))
      << rig.transcript();
  EXPECT_EQ(rig.mqtt().count("data/u1"), 0u);

  rig.driver().signal(SIGINT);
  ASSERT_EQ(rig.driver().waitExit(10s), 0) << rig.transcript();
  std::string all = rig.driver().transcript();
  EXPECT_EQ(all.find("关闭MQ错误"), std::string::npos) << all;
  EXPECT_EQ(all.find(rabbit->password()), std::string::npos) << "the password was logged";

  // A refused login ends the next start, without the password in the panic
  // line.
  E2eRig again;
  again.writeDevices(R"([{"id":"m1","devices":[]}])");
  again.startPlatform();
  s.extraIni = rabbitIni("wrong-pass-9f3k");
  again.startDriver(s);
  ASSERT_EQ(again.driver().waitExit(40s), 2) << again.transcript();
  EXPECT_TRUE(again.driver().waitForLine(Stream::Out, sdtest::contains("level=panic"), 5s));
  EXPECT_EQ(again.driver().transcript().find("wrong-pass-9f3k"), std::string::npos)
      << again.driver().transcript();
}

// A broker that dies under load: left alone, the closed connection would
// fail every later point while the driver looked healthy. The driver says
// which broker it lost and ends with status 2, so that the service manager
// starts it again against the returned broker.
TEST_F(EndToEndAmqp, ALostConnectionEndsTheDriverNamingTheBroker) {
  E2eRig rig;
  int port = rig.addStation().port();
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = port, .tags = {{"t1", 1}}, .channels = 1}}));
  sdtest::AmqpConsumer consumer(*rabbit, "data.#");
  rig.startPlatform();
  sdtest::DriverSettings s;
  s.extraIni = rabbitIni(rabbit->password());
  rig.startDriver(s);
  ASSERT_TRUE(consumer.next(20s)) << rig.transcript();

  const auto killed = std::chrono::steady_clock::now();
  rabbit->kill();
  // The loss shows when the broker's socket closes: at once for a killed
  // node, within three heartbeat intervals for one that went silent.
  ASSERT_EQ(rig.driver().waitExit(40s), 2) << rig.transcript();
  RecordProperty("exit_after_kill_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - killed)
                                      .count()));
  const std::string broker = "amqp://127.0.0.1:" + std::to_string(rabbit->port()) + "/";
  EXPECT_TRUE(rig.driver().waitForLine(
      Stream::Out, sdtest::contains("AMQP connection to " + broker + " lost"), 1s))
      << rig.transcript();
  EXPECT_TRUE(rig.driver().waitForLine(Stream::Out, sdtest::contains("level=panic"), 1s))
      << rig.transcript();
  EXPECT_EQ(rig.driver().transcript().find(rabbit->password()), std::string::npos)
      << "the password was logged";
}

}  // namespace
