// The whole system together: the driver executable with a real mosquitto,
// the platform simulator and station simulators. Start-up and registration,
// the configuration fetch, the exact data messages and their time stamps,
// the command channel's reload, run and debug reaching the stations, a
// station refusing to broadcast, and the orderly shutdown on SIGINT.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/e2e_rig.h"

namespace {

using namespace std::chrono_literals;
using sdtest::contains;
using sdtest::DeviceSpec;
using sdtest::E2eRig;
using sdtest::ReceivedMessage;
using sdtest::Stream;

constexpr int kPkgs = 8;  // samples per packet: one batch is 8 points, 1 ms apart

std::string msgReply(const std::string& id, int code, const std::string& message) {
  return "{\"requestId\":\"" + id + "\",\"data\":{\"code\":" + std::to_string(code) +
         ",\"result\":{\"message\":\"" + message + "\"}}}\n";
}

std::vector<std::string> stationArgs(const std::string& amplitude) {
  std::vector<std::string> a = sdtest::defaultStationArgs();
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--amplitude") a[i + 1] = amplitude;
  }
  return a;
}

// Splits a data message at its time stamp: the bytes before and the stamp.
std::pair<std::string, std::int64_t> splitTime(const std::string& payload) {
  static const std::regex re(R"(^(.*,"time":)(-?\d+)\}$)");
  std::smatch m;
  if (!std::regex_match(payload, m, re)) return {payload, 0};
  return {m[1].str(), std::stoll(m[2].str())};
}

// Each batch's steps follow one another at the base step (1 ms), and every
// stamp lies a little before the moment the message arrived.
void expectConsistentTimes(const std::vector<ReceivedMessage>& msgs) {
  ASSERT_GE(msgs.size(), static_cast<std::size_t>(kPkgs));
  std::int64_t prev = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    std::int64_t t = splitTime(msgs[i].payload).second;
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(msgs[i].at.time_since_epoch())
                  .count();
    EXPECT_LE(t, at + 50) << "stamped after it arrived: message " << i;
    EXPECT_GE(t, at - 5000) << "stamped long before it arrived: message " << i;
    if (i % kPkgs != 0) {
      EXPECT_EQ(t - prev, 1) << "message " << i << " of " << msgs.size();
    }
    prev = t;
  }
}

TEST(EndToEnd, RegistersFetchesAndPublishesExactMessages) {
  E2eRig rig;
  int p1 = rig.addStation(stationArgs("0.1")).port();
  int p2 = rig.addStation(stationArgs("23.5")).port();
  // d2's tags come b before a: the message lists them in key order anyway.
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = p1, .tags = {{"t1", 1}, {"t2", 2}}, .channels = 2},
       {.id = "d2",
        .uid = "u2",
        .port = p2,
        .tags = {{"b", 2}, {"a", 1}},
        .model = "m2",
        .channels = 2,
        .startChannel = 1}}));
  rig.startPlatform();
  rig.startDriver();

  const std::size_t batches = 5;
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", batches * kPkgs, 20s)) << rig.transcript();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u2", batches * kPkgs, 10s)) << rig.transcript();

  // Registration, then the check deregistration, before anything else.
  nlohmann::json regs = rig.platform().registrations();
  ASSERT_EQ(regs["registrations"].size(), 1u) << regs.dump();
  const std::string hp = std::to_string(rig.healthPort());
  EXPECT_EQ(regs["registrations"][0]["body"].get<std::string>(),
            R"({"ID":"svc-e2e","Name":"acq","Tags":["traefik.enable=false","driver.id=d1",)"
            R"("driver.name=station"],"Port":)" +
                hp +
                R"(,"Address":"127.0.0.1","Check":{"CheckID":"svc-e2e","Interval":"10s",)"
                R"("Timeout":"30s","TCP":"127.0.0.1:)" +
                hp +
                R"(","DeregisterCriticalServiceAfter":"1m5s"},"Checks":null,)"
                R"("Connect":{"Native":true}})"
                "\n");
  ASSERT_EQ(regs["checkDeregistrations"].size(), 1u);
  EXPECT_EQ(regs["checkDeregistrations"][0]["id"], "service:svc-e2e");
  EXPECT_TRUE(regs["deregistrations"].empty());

  nlohmann::json state = rig.platform().state();
  EXPECT_EQ(state["configFetches"], nlohmann::json::array({"/driver/driver/d1/svc-e2e/config"}));
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();
  EXPECT_EQ(rig.platform().state()["queries"][0],
            "/driver/ws?driverId=d1&driverName=station&serviceId=svc-e2e&distributed=");

  const std::map<std::string, std::string> head = {
      {"u1", R"({"uid":"u1","modelId":"m1","nodeId":"d1","fields":{"t1":0.10000000149011612,)"
             R"("t2":0.10000000149011612},"time":)"},
      {"u2", R"({"uid":"u2","modelId":"m2","nodeId":"d2","fields":{"a":23.5,"b":23.5},"time":)"}};
  for (const auto& [uid, want] : head) {
    SCOPED_TRACE(uid);
    auto msgs = rig.mqtt().on("data/" + uid);
    msgs.resize(batches * kPkgs);
    for (const auto& m : msgs) ASSERT_EQ(splitTime(m.payload).first, want) << m.payload;
    expectConsistentTimes(msgs);
  }
  // Nothing went wrong on the way: no platform log message at all.
  for (const auto& m : rig.mqtt().messages()) {
    EXPECT_FALSE(m.topic.starts_with("logs/")) << m.topic << " " << m.payload;
  }
}

TEST(EndToEnd, ReloadSwitchesToTheNewTags) {
  E2eRig rig;
  int port = rig.addStation().port();
  rig.writeDevices(sdtest::devicesJson({{.id = "d1",
                                         .uid = "u1",
                                         .port = port,
                                         .tags = {{"old1", 1}, {"old2", 2}},
                                         .channels = 2}}));
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 2 * kPkgs, 20s)) << rig.transcript();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();

  rig.writeDevices(sdtest::devicesJson({{.id = "d1",
                                         .uid = "u1",
                                         .port = port,
                                         .tags = {{"new1", 1}, {"new2", 2}},
                                         .channels = 2}}));
  EXPECT_EQ(rig.request(R"({"requestId":"r1","action":"reload"})").body,
            msgReply("r1", 200, "驱动重启成功"));

  auto first = rig.mqtt().waitForPayload("data/u1", "\"new1\"", 15s, 0);
  ASSERT_TRUE(first) << rig.transcript();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", rig.mqtt().count("data/u1") + 4 * kPkgs, 10s));

  // Once the new tags arrive, the old ones never come again.
  auto msgs = rig.mqtt().on("data/u1");
  bool switched = false;
  std::size_t newOnes = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    auto m = sdtest::parseDataMessage(msgs[i].payload);
    ASSERT_TRUE(m) << msgs[i].payload;
    bool isNew = m->fields.count("new1") && m->fields.count("new2");
    bool isOld = m->fields.count("old1") || m->fields.count("old2");
    EXPECT_NE(isNew, isOld) << msgs[i].payload;
    if (isNew) {
      switched = true;
      ++newOnes;
    }
    EXPECT_FALSE(switched && isOld) << "old tag after the switch: message " << i;
  }
  EXPECT_GE(newOnes, static_cast<std::size_t>(4 * kPkgs));
  // The new pipeline restarted the station's broadcasting.
  EXPECT_TRUE(rig.station(0).waitForOrder("$A1,!", 5s, 2)) << rig.transcript();
  auto fetches = rig.platform().state()["configFetches"];
  EXPECT_EQ(fetches.size(), 2u) << fetches.dump();
}

// Entries of a /proc folder of the driver: its threads or its descriptors.
std::size_t procEntries(pid_t pid, const char* what) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A "start" while the devices run replaces them: each new set of pipelines
// would otherwise read the same stations beside the old ones, through
// sockets and threads of its own, and publish every point again.
TEST(EndToEnd, RepeatedStartsReplaceThePipelines) {
  if (sdtest::driverLaunched()) GTEST_SKIP() << "counts threads and descriptors through /proc";
  E2eRig rig;
  int port = rig.addStation().port();
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = port, .tags = {{"t1", 1}}, .channels = 1}}));
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 2 * kPkgs, 20s)) << rig.transcript();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();
  const pid_t pid = rig.driver().pid();
  const std::size_t threads = procEntries(pid, "task");
  const std::size_t fds = procEntries(pid, "fd");

  constexpr int kStarts = 20;
  for (int i = 0; i < kStarts; ++i) {
    std::string id = "s" + std::to_string(i);
    ASSERT_EQ(rig.request(R"({"requestId":")" + id + R"(","action":"start"})").body,
              msgReply(id, 200, "驱动启动成功"))
        << rig.transcript();
  }
  // Data flows after the last one. (A set replaced in the middle of its
  // stop and start exchange may leave the station without its start order:
  // the next set sends it.)
  std::size_t seen = rig.mqtt().count("data/u1");
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", seen + 2 * kPkgs, 20s)) << rig.transcript();
  // A thread or two may come and go (a look-up of the gateway's name); a
  // set of pipelines left running costs two threads and a socket each.
  EXPECT_LE(procEntries(pid, "task"), threads + 2);
  EXPECT_LE(procEntries(pid, "fd"), fds + 2);
}

TEST(EndToEnd, RunAndDebugReachTheStation) {
  E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", kPkgs, 20s)) << rig.transcript();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();
  sdtest::StationSim& station = rig.station(0);

  // "run" with the order as a JSON string: its bytes reach the station.
  EXPECT_EQ(
      rig.request(R"({"requestId":"r1","action":"run","data":{"nodeId":"d1","command":"$A1,!"}})")
          .body,
      msgReply("r1", 200, "指令写入成功"));
  auto line = station.waitForOrder("$A1,!", 10s, 2);
  ASSERT_TRUE(line) << station.process().transcript();
  // From the same link the pipeline reads: the driver's end of it.
  EXPECT_NE(line->find("start broadcasting to " + station.lastSender()), std::string::npos);

  // Errors of "run" come back as 400 replies.
  EXPECT_EQ(
      rig.request(R"({"requestId":"r2","action":"run","data":{"nodeId":"d9","command":"$A1,!"}})")
          .body,
      msgReply("r2", 400, "device not found"));
  EXPECT_EQ(
      rig.request(R"({"requestId":"r3","action":"run","data":{"nodeId":"d1","command":"A1"}})")
          .body,
      msgReply("r3", 400, "invalid cmd"));

  // "debug" with order Q: the station gets the thirteen query orders. The
  // reply holds the codes read so far: none, or the first few answers when
  // the station was quicker than the copy of the history.
  std::string first =
      rig.request(R"({"requestId":"q1","action":"debug","data":{"id":"d1","order":"Q"}})").body;
  std::string prefix = R"({"requestId":"q1","data":{"code":200,"result":)";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  auto held = nlohmann::json::parse(first.substr(prefix.size(), first.size() - prefix.size() - 3),
                                    nullptr, false);
  ASSERT_TRUE(held.is_null() || held.is_array()) << first;
  for (std::size_t i = 0; held.is_array() && i < held.size(); ++i) {
    EXPECT_EQ(held[i], "$E1" + std::to_string(i) + "!") << first;
  }
  for (int i = 0; i <= 12; ++i) {
    EXPECT_TRUE(station.waitForOrder("$Q" + std::to_string(i) + "!", 10s))
        << i << "\n"
        << station.process().transcript();
  }

  // The replies come back through the read loop; a later debug returns them.
  std::string want = R"({"requestId":"q2","data":{"code":200,"result":[)";
  for (int i = 0; i <= 12; ++i) want += (i ? ",\"$E1" : "\"$E1") + std::to_string(i) + "!\"";
  want += "]}}\n";
  std::string got;
  for (int attempt = 0; attempt < 50 && got != want; ++attempt) {
    // Paced by the station's data, which follows its replies on the link.
    ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", rig.mqtt().count("data/u1") + kPkgs, 10s));
    got = rig.request(R"({"requestId":"q2","action":"debug","data":{"id":"d1"}})").body;
  }
  EXPECT_EQ(got, want);
}

// A driver name with a blank (as in examples/config.ini), or with "&", "#",
// "+" and non-ASCII text, still makes a valid URL: the command channel
// connects, the gateway decodes the very name configured, and requests are
// answered.
TEST(EndToEnd, CommandChannelConnectsWhateverTheDriverName) {
  const struct {
    const char* name;
    std::string extraIni;
    std::map<std::string, std::string> env;
    const char* decoded;  // as a gateway that decodes "+" as a blank reads it
  } cases[] = {
      {"blank, from the file", "[driver]\nname = Station driver\n", {}, "Station driver"},
      {"query characters, from the environment",
       "",
       {{"DRIVER.NAME", "Halle 3 & Co #1 für+Test"}},
       "Halle 3 & Co #1 für Test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    E2eRig rig;
    rig.addDefaultDevice();
    rig.startPlatform();
    sdtest::DriverSettings settings;
    settings.extraIni = c.extraIni;
    settings.env = c.env;
    rig.startDriver(settings);
    // The device's link is up once its data flows; "run" needs it.
    ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", kPkgs, 20s)) << rig.transcript();
    ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();
    nlohmann::json state = rig.platform().state();
    EXPECT_EQ(state["driver"]["driverName"], c.decoded) << state.dump();
    EXPECT_EQ(state["driver"]["driverId"], "d1") << state.dump();
    EXPECT_EQ(state["driver"]["distributed"], "") << state.dump();
    EXPECT_EQ(
        rig.request(R"({"requestId":"n1","action":"run","data":{"nodeId":"d1","command":"$A1,!"}})")
            .body,
        msgReply("n1", 200, "指令写入成功"))
        << rig.transcript();
    EXPECT_EQ(rig.platform().state()["requestsAnswered"], 1);
    EXPECT_EQ(rig.driver().transcript().find("尝试重新连接WebSocket"), std::string::npos)
        << rig.transcript();
  }
}

TEST(EndToEnd, StationRefusingToBroadcastIsReportedToThePlatform) {
  E2eRig rig;
  std::vector<std::string> args = sdtest::defaultStationArgs();
  args.back() = "$E183!";  // the start reply
  int refusing = rig.addStation(args).port();
  int good = rig.addStation().port();
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = refusing, .tags = {{"t1", 1}}, .channels = 2},
       {.id = "d2", .uid = "u2", .port = good, .tags = {{"t1", 1}}, .channels = 2}}));
  rig.startPlatform();
  rig.startDriver();

  auto msg = rig.mqtt().waitForPayload("logs/error/u1", "start broadcasting data failed: ", 20s);
  ASSERT_TRUE(msg) << rig.transcript();
  static const std::regex re(
      R"(^\{"message":"start broadcasting data failed:  start data broadcasting failed with )"
      R"(code:  \$E183!\\n\\n","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","uid":"u1"\}$)");
  EXPECT_TRUE(std::regex_match(msg->payload, re)) << msg->payload;
  EXPECT_TRUE(rig.driver().waitForLine(
      Stream::Out,
      contains(
          "u1  start broadcasting data failed:  start data broadcasting failed with code:  $E183!"),
      5s))
      << rig.driver().transcript();

  // The other device is not held up; the refusing one sends nothing.
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u2", 2 * kPkgs, 10s)) << rig.transcript();
  EXPECT_EQ(rig.mqtt().count("data/u1"), 0u);
  EXPECT_EQ(rig.mqtt().count("logs/error/u1"), 1u);
  EXPECT_EQ(rig.mqtt().count("logs/error/u2"), 0u);
}

TEST(EndToEnd, InterruptDeregistersAndEndsWithStatus0) {
  E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 2 * kPkgs, 20s)) << rig.transcript();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();

  rig.driver().signal(SIGINT);
  ASSERT_EQ(rig.driver().waitExit(10s), 0) << rig.transcript();
  EXPECT_TRUE(rig.driver().waitForLine(Stream::Out,
                                       contains("level=debug msg=\"关闭服务, interrupt\""), 5s))
      << rig.driver().transcript();
  nlohmann::json regs = rig.platform().registrations();
  ASSERT_EQ(regs["deregistrations"].size(), 1u) << regs.dump();
  EXPECT_EQ(regs["deregistrations"][0]["id"], "svc-e2e");
  // The broker saw a clean disconnect, not a lost client.
  EXPECT_TRUE(rig.broker().waitForLog("svc-e2e disconnected", 5s)) << rig.broker().transcript();
}

}  // namespace
