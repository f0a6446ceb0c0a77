// Faults around the driver process, injected with real processes: the MQTT
// broker killed while points flow or unreachable at start, the gateway down
// at start, the command channel's connection dropped again and again, and
// the platform simulator itself killed and started anew.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/e2e_rig.h"

namespace {

using namespace std::chrono_literals;
using sdtest::contains;
using sdtest::E2eRig;
using sdtest::Stream;

constexpr std::size_t kBatch = sdtest::kDefaultBatchPoints;

// Counts the driver's console lines holding `text`.
std::size_t linesWith(sdtest::Process& p, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : p.lines(Stream::Out)) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The reply to a debug request for d1 and the one expected while the
// device holds no codes.
std::string debugReply(E2eRig& rig, const std::string& id) {
  return rig.request(R"({"requestId":")" + id + R"(","action":"debug","data":{"id":"d1"}})").body;
}
std::string noCodes(const std::string& id) {
  return R"({"requestId":")" + id +
         R"(","data":{"code":200,"result":null}})"
         "\n";
}

TEST(Faults, BrokerKilledWhilePointsFlowEndsWithStatus2) {
  E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 3 * kBatch, 20s)) << rig.transcript();

  int brokerPort = rig.broker().port();
  rig.broker().kill();
  ASSERT_EQ(rig.driver().waitExit(15s), 2) << rig.transcript();
  rig.driver().waitForLine(
      Stream::Out, [](std::string_view) { return false; }, 5s);  // drain to the end
  auto out = rig.driver().lines(Stream::Out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_NE(out.back().find("level=panic msg="), std::string::npos) << rig.driver().transcript();
  // The panic's text is the client's alone; a line before it names the broker.
  std::string named =
      "level=error msg=\"MQTT connection to tcp://127.0.0.1:" + std::to_string(brokerPort) +
      " lost\"";
  std::size_t at = out.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].find(named) != std::string::npos) at = i;
  }
  EXPECT_LT(at + 1, out.size()) << rig.driver().transcript();
  // A panic ends the process at once: no shutdown step, no deregistration.
  EXPECT_TRUE(rig.platform().registrations()["deregistrations"].empty());
  EXPECT_EQ(linesWith(rig.driver(), "关闭服务"), 0u);
}

TEST(Faults, BrokerUnreachableAtStartEndsWithStatus2) {
  E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();
  sdtest::DriverSettings s;
  s.mqttPort = sdtest::freeLoopbackPort();  // nothing listens: refused at once
  rig.startDriver(s);

  ASSERT_EQ(rig.driver().waitExit(10s), 2) << rig.transcript();
  rig.driver().waitForLine(
      Stream::Out, [](std::string_view) { return false; }, 5s);
  auto out = rig.driver().lines(Stream::Out);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find("level=panic msg="), std::string::npos) << rig.driver().transcript();
  // Registered a moment before, never deregistered; no configuration asked.
  nlohmann::json regs = rig.platform().registrations();
  EXPECT_EQ(regs["registrations"].size(), 1u);
  EXPECT_TRUE(regs["deregistrations"].empty());
  EXPECT_TRUE(rig.platform().state()["configFetches"].empty());
  EXPECT_EQ(rig.station(0).ordersSeen("$A0,!"), 0u);
}

// The gateway's port answers nothing at first (the registry is up); the
// fetch is repeated 5 s later and the command channel dials again after
// its 10 s wait.
TEST(Faults, GatewayDownAtStartThenUp) {
  E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();  // the Consul agent only
  sdtest::DriverSettings s;
  s.gatewayPort = sdtest::freeLoopbackPort();
  rig.startDriver(s);

  ASSERT_TRUE(
      rig.driver().waitForLine(Stream::Out, contains("level=warning msg=\"查询配置错误, "), 10s))
      << rig.transcript();
  ASSERT_TRUE(rig.driver().waitForLine(
      Stream::Out, contains("level=error msg=\"尝试重新连接WebSocket第 1 次失败,"), 10s))
      << rig.transcript();
  EXPECT_EQ(rig.mqtt().count("data/u1"), 0u);

  sdtest::PlatformSim gateway(
      {"--config", rig.devicesPath().string(), "--port", std::to_string(s.gatewayPort)});
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 2 * kBatch, 15s)) << rig.transcript();
  EXPECT_EQ(gateway.state()["configFetches"].size(), 1u);
  EXPECT_TRUE(rig.platform().state()["configFetches"].empty());

  ASSERT_TRUE(gateway.waitForConnections(1, 15s)) << rig.transcript();
  auto a = gateway.request(R"({"requestId":"g1","action":"debug","data":{"id":"d1"}})");
  EXPECT_EQ(a.body, R"({"requestId":"g1","data":{"code":200,"result":null}})"
                    "\n");
  EXPECT_EQ(rig.driver().waitExit(0ms), std::nullopt);
}

// A dropped connection is dialled again at once, as often as it happens,
// and the channel keeps answering; the data never stops.
TEST(Faults, CommandChannelDroppedRepeatedlyIsRedialled) {
  E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();
  // The driver has started (the device exists) once its data flows.
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", kBatch, 20s)) << rig.transcript();
  ASSERT_EQ(debugReply(rig, "first"), noCodes("first"));

  const std::size_t drops = 10;
  for (std::size_t k = 1; k <= drops; ++k) {
    ASSERT_EQ(rig.platform().post("/sim/drop").status, 200) << k;
    ASSERT_TRUE(rig.waitForChannel(k + 1, 5s)) << k << "\n" << rig.transcript();
    std::string id = "after-" + std::to_string(k);
    ASSERT_EQ(debugReply(rig, id), noCodes(id)) << rig.transcript();
  }
  EXPECT_EQ(linesWith(rig.driver(), "level=warning msg=\"服务端关闭, "), drops);
  EXPECT_EQ(linesWith(rig.driver(), "尝试重新连接WebSocket"), 0u);
  std::size_t seen = rig.mqtt().count("data/u1");
  EXPECT_TRUE(rig.mqtt().waitForCount("data/u1", seen + 2 * kBatch, 10s)) << rig.transcript();
}

// The gateway process dies and a new one takes its port: the driver's
// first redial fails, the next one after the 10 s wait finds the new one.
TEST(Faults, GatewayRestartedOnItsPortIsFoundAgain) {
  E2eRig rig;
  rig.addDefaultDevice();
  int port = rig.startPlatform().port();
  rig.startDriver();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", kBatch, 20s)) << rig.transcript();

  rig.killPlatform();
  ASSERT_TRUE(rig.driver().waitForLine(Stream::Out, contains("服务端关闭, "), 5s))
      << rig.transcript();
  rig.startPlatform({}, port);
  // The 10 s pause after a failed redial plus the new gateway's start: on a
  // loaded machine (sanitizers, two cores) 15 s left too little room.
  ASSERT_TRUE(rig.waitForChannel(1, 30s)) << rig.transcript();
  EXPECT_EQ(debugReply(rig, "again"), noCodes("again"));
  EXPECT_LE(linesWith(rig.driver(), "尝试重新连接WebSocket"), 1u);
  std::size_t seen = rig.mqtt().count("data/u1");
  EXPECT_TRUE(rig.mqtt().waitForCount("data/u1", seen + kBatch, 10s));
  EXPECT_EQ(rig.driver().waitExit(0ms), std::nullopt);
}

// Malformed command-channel messages: mutations of valid requests and a
// few hand-made ones. Each gets a reply or costs its connection, which the
// driver dials again at once; nothing hangs and the driver stays up.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    static const std::vector<std::string> bases = {
        R"({"requestId":"m1","action":"debug","data":{"id":"d1","order":"Q"}})",
        R"({"requestId":"m2","action":"run","data":{"nodeId":"d1","command":"$A1,!"}})",
        R"({"requestId":"m3","action":"reload"})",
        R"({"requestId":"m4","action":"start","data":[1,2.5e3,"x",{"k":null}]})",
    };
    std::string m = bases[pick(bases.size())];
    for (std::size_t n = 1 + pick(3); n > 0; --n) mutate(m);
    return m;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  char anyByte() { return static_cast<char>(pick(256)); }
  char jsonByte() { return "{}[]\",:0123456789.eE+-nulltrue \\"[pick(32)]; }

  void mutate(std::string& m) {
    std::size_t at = m.empty() ? 0 : pick(m.size());
    switch (pick(7)) {
      case 0:
        if (!m.empty()) m[at] = anyByte();
        break;
      case 1:
        if (!m.empty()) m[at] = jsonByte();
        break;
      case 2:
        if (!m.empty()) m.erase(at, 1 + pick(4));
        break;
      case 3:
        m.insert(at, 1, jsonByte());
        break;
      case 4:
        m.resize(at);
        break;  // truncated
      case 5:
        m.insert(at, m.substr(at, pick(12)));
        break;
      default:
        m.insert(at, std::string(1 + pick(40), pick(2) ? '[' : '{'));
        break;
    }
  }

  std::mt19937 rng_;
};

// Waits until the driver has written `n` lines holding `text`.
bool waitForLines(sdtest::Process& p, const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  return p
      .waitForLine(
          Stream::Out,
          [&](std::string_view l) { return l.find(text) != std::string_view::npos && ++seen >= n; },
          10s)
      .has_value();
}

TEST(Faults, MalformedCommandChannelMessages) {
  E2eRig rig;
  // A model without devices: start and reload succeed and start nothing.
  rig.writeDevices(R"([{"id":"m1","devices":[]}])");
  rig.startPlatform();
  sdtest::DriverSettings quiet;
  quiet.logLevel = "warn";
  rig.startDriver(quiet);
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();

  std::vector<std::string> messages = {
      "",
      " ",
      "{",
      "}",
      "[]",
      "\"start\"",
      "42",
      "true",
      "1e999",
      R"({"requestId":7,"action":"start"})",
      R"({"requestId":"a","action":["start"]})",
      R"({"requestId":"a","action":"run","data":"$A1,!"})",
      R"({"requestId":"a","action":"run","data":{"nodeId":5}})",
      R"({"requestId":"a","action":"debug","data":[1,2]})",
      R"({"requestId":"\ud800","action":"Start"})",
      "{\"requestId\":\"\xff\xfe\",\"action\":\"x\"}",
      R"({"requestId":"a","action":"debug","data":1e400})",
      std::string(100000, '['),
      R"({"requestId":")" + std::string(200000, 'x') + R"(","action":"none"})",
  };
  Mutator mutator(424242);
  while (messages.size() < 1000) {
    std::string m = mutator.next();
    // A bare null is no request at all; whether it gets a reply is open.
    std::size_t first = m.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && m.compare(first, 4, "null") == 0) continue;
    messages.push_back(std::move(m));
  }

  std::size_t replies = 0, dropped = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    sdtest::PlatformSim::Answer a = rig.request(messages[i]);
    if (a.status == 502) {
      ++dropped;
      ASSERT_TRUE(rig.waitForChannel(1 + dropped, 10s)) << i << ": " << messages[i];
      // A connection that answers ends the pacing of redials after
      // connections that end at once; without it, runs of undecodable
      // messages would be redialled about a second apart.
      ASSERT_EQ(rig.request(R"({"requestId":"alive","action":"stop"})").status, 200) << i;
      continue;
    }
    ASSERT_EQ(a.status, 200) << i << ": " << messages[i] << " -> " << a.body;
    ++replies;
    auto reply = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << a.body;
    EXPECT_TRUE(reply["requestId"].is_string()) << a.body;
    int code = reply["data"]["code"].get<int>();
    EXPECT_TRUE(code == 200 || code == 400) << messages[i] << " -> " << a.body;
  }
  EXPECT_EQ(replies + dropped, messages.size());
  EXPECT_GT(replies, 100u);
  EXPECT_GT(dropped, 100u);
  EXPECT_TRUE(waitForLines(rig.driver(), "level=warning msg=\"服务端关闭, ", dropped))
      << linesWith(rig.driver(), "服务端关闭, ") << " of " << dropped;
  EXPECT_EQ(linesWith(rig.driver(), "尝试重新连接WebSocket"), 0u);
  EXPECT_EQ(rig.request(R"({"requestId":"end","action":"start"})").body,
            R"({"requestId":"end","data":{"code":200,"result":{"message":"驱动启动成功"}}})"
            "\n");
  rig.driver().signal(SIGINT);
  EXPECT_EQ(rig.driver().waitExit(10s), 0) << rig.transcript();
}

}  // namespace
