// The driver client against stand-in stations on the loopback: Start, Stop,
// Reload, Run and Debug, and the cases where pipelines must stay reachable.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/client.h"
#include "service/data.h"
#include "support/recording_app.h"
#include "support/udp_peer.h"

namespace {

struct Dev {
  std::string id;
  std::string uid;
  int port;
  int channels = 1;
};

// One model whose tag "t1" sits on channel 1; each device has its own
// station address.
std::string config(const std::vector<Dev>& devs) {
  std::string out = R"([{"id":"m1","device":{"tags":[{"id":"t1","num":1,"freqScale":1}],)"
                    R"("settings":{"channels":1,"startChannel":1}},"devices":[)";
  for (std::size_t i = 0; i < devs.size(); ++i) {
    const Dev& d = devs[i];
    if (i > 0) out += ',';
    out += R"({"id":")" + d.id + R"(","uid":")" + d.uid +
           R"(","device":{"settings":{"driverName":"station","addr":"127.0.0.1","port":)" +
           std::to_string(d.port) + R"(,"channels":)" + std::to_string(d.channels) +
           R"(,"startChannel":1}}})";
  }
  return out + "]}]";
}

std::string dataPacket(float sample) {
  service::VData v;
  v.ChanNum = 1;
  v.interval = 0.001f;
  v.data = {sample};
  v.pkgs = 1;
  return service::encodeVData(v);
}

std::vector<std::string> texts(const sdk::Value& v) {
  std::vector<std::string> out;
  if (v.kind() != sdk::Kind::List) return out;
  for (const sdk::Value& e : v.asList()) out.push_back(e.asString());
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  static service::PipelineOptions fast() {
    service::PipelineOptions o;
    o.restartPause = std::chrono::milliseconds(0);
    return o;
  }

  // Starts `devs` and plays each station's restart.
  void startAll(const std::vector<Dev>& devs, const std::vector<sdtest::UdpPeer*>& stations) {
    ASSERT_FALSE(client_->Start(app_, config(devs)));
    for (sdtest::UdpPeer* s : stations) ASSERT_TRUE(s->answerRestart());
  }

  std::size_t closedLinkWarnings() const {
    std::size_t n = 0;
    for (const auto& l : app_.logs("warn")) {
      bool closed = l.text.rfind("read UDP failed: ", 0) == 0 &&
                    l.text.find("use of closed network connection") != std::string::npos;
      n += closed ? 1 : 0;
    }
    return n;
  }

  sdtest::ConsoleCapture console_;
  sdtest::RecordingApp app_;
  sdtest::UdpPeer s1_, s2_, s3_;
  std::unique_ptr<service::Client> client_ = std::make_unique<service::Client>(fast());
};

TEST_F(ClientTest, FreshClient) {
  EXPECT_FALSE(client_->Stop(app_));
  EXPECT_EQ(client_->Run(app_, "d1", "$A1,!").text(), "device not found");
  EXPECT_EQ(client_->Debug(app_, R"({"id":"d1"})").err.text(), "device not found");
}

TEST_F(ClientTest, StartFailuresLeaveRunningPipelines) {
  startAll({{"d1", "u1", s1_.port()}}, {&s1_});
  sdk::Error bad = client_->Start(app_, R"([{"id":1}])");
  EXPECT_EQ(bad.text().rfind("unmarshal failed: ", 0), 0u) << bad.text();
  EXPECT_TRUE(client_->Start(app_, "[]"));
  EXPECT_TRUE(client_->Start(app_, "null"));
  EXPECT_FALSE(client_->Run(app_, "d1", "$A1,!"));
  EXPECT_EQ(s1_.receive(), "$A1,!");
  EXPECT_EQ(console_.count("starting client"), 4u);
}

TEST_F(ClientTest, RunSendsFramedOrdersOnly) {
  startAll({{"d1", "u1", s1_.port()}}, {&s1_});
  struct Case {
    const char* device;
    std::string cmd;
    const char* err;   // nullptr: no error
    const char* sent;  // what the station receives, nullptr: nothing
  } cases[] = {
      {"d1", "$A1,!", nullptr, "$A1,!"},
      {"d1", R"("$A1,!")", nullptr, "$A1,!"},  // as the command channel re-encodes it
      {"d1", "", "invalid cmd", nullptr},
      {"d1", "A1,!", "invalid cmd", nullptr},
      {"d1", "$A1,", "invalid cmd", nullptr},
      {"d1", R"("hello")", "invalid cmd", nullptr},
      {"d1", R"("$A1,!)", "invalid cmd", nullptr},  // not JSON, not framed
      {"d9", "$A1,!", "device not found", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    sdk::Error err = client_->Run(app_, c.device, c.cmd);
    EXPECT_EQ(err.text(), c.err ? c.err : "");
    // A marker behind each case shows what, if anything, came before it.
    ASSERT_FALSE(client_->Run(app_, "d1", "$MARK!"));
    if (c.sent) {
      EXPECT_EQ(s1_.receive(), c.sent);
    }
    EXPECT_EQ(s1_.receive(), "$MARK!");
  }
}

TEST_F(ClientTest, DebugQueriesAndReturnsACopyOfTheHistory) {
  startAll({{"d1", "u1", s1_.port()}}, {&s1_});
  sdk::Result<sdk::Value> r = client_->Debug(app_, R"({"id":"d1","order":"Q"})");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.value.isNull());  // no reply code yet: no list at all
  for (int i = 0; i <= 12; ++i) EXPECT_EQ(s1_.receive(), "$Q" + std::to_string(i) + "!");

  s1_.send("$E1!");
  s1_.send("$E2,ok!");
  s1_.send(dataPacket(5));  // a point behind the codes shows they were read
  ASSERT_TRUE(app_.waitForPoints(1));

  struct Case {
    std::string args;
    const char* err;
  } cases[] = {
      {R"({"id":"d1","order":"x"})", nullptr},
      {R"({"ID":"d1","Order":""})", nullptr},
      {R"({"iD":"d9","id":"d1"})", nullptr},  // the exact key wins
      {R"({"id":"d9"})", "device not found"},
      {R"([])", "json: cannot unmarshal array into debug record"},
      {R"({"id":7})", "json: cannot unmarshal number into debug field id of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r = client_->Debug(app_, c.args);
    EXPECT_EQ(r.err.text(), c.err ? c.err : "");
    if (!c.err) {
      EXPECT_EQ(texts(r.value), (std::vector<std::string>{"$E1!", "$E2,ok!"}));
    }
  }
  EXPECT_TRUE(client_->Debug(app_, "{").err);
  // Orders other than Q sent nothing.
  ASSERT_FALSE(client_->Run(app_, "d1", "$MARK!"));
  EXPECT_EQ(s1_.receive(), "$MARK!");
}

TEST_F(ClientTest, StopReachesShadowedAndReplacedPipelines) {
  startAll({{"d1", "u1", s1_.port()}}, {&s1_});
  // A second Start without Stop replaces the running set: u1's link is
  // closed before u2 and u3 start. With a duplicate id the map keeps u3.
  startAll({{"d1", "u2", s2_.port()}, {"d1", "u3", s3_.port()}}, {&s2_, &s3_});
  ASSERT_TRUE(app_.waitForLogs("warn", 1));
  EXPECT_EQ(closedLinkWarnings(), 1u);
  EXPECT_EQ(app_.logs("warn").front().uid, "u1");
  EXPECT_FALSE(client_->Run(app_, "d1", "$WHO!"));
  EXPECT_EQ(s3_.receive(), "$WHO!");

  EXPECT_FALSE(client_->Stop(app_));
  ASSERT_TRUE(app_.waitForLogs("warn", 3));
  EXPECT_FALSE(client_->Stop(app_));  // closed links are no error the second time
  client_.reset();                    // joins every pipeline
  EXPECT_EQ(closedLinkWarnings(), 3u);
  std::vector<std::string> uids;
  for (const auto& l : app_.logs("warn")) uids.push_back(l.uid);
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(console_.count("successfully stopped client"), 2u);
}

TEST_F(ClientTest, FailedReloadDoesNotBreakLaterReloads) {
  startAll({{"d1", "u1", s1_.port()}}, {&s1_});
  sdk::Error err = client_->Reload(app_, "not json");
  EXPECT_EQ(err.text().rfind("unmarshal failed: ", 0), 0u) << err.text();
  ASSERT_TRUE(app_.waitForLogs("warn", 1));

  EXPECT_FALSE(client_->Reload(app_, config({{"d2", "u2", s2_.port()}})));
  ASSERT_TRUE(s2_.answerRestart());
  s2_.send(dataPacket(9));
  ASSERT_TRUE(app_.waitForPoints(1));
  auto p = app_.points().front();
  EXPECT_EQ(p.nodeId, "d2");
  EXPECT_EQ(p.uid, "u2");
  EXPECT_EQ(p.modelId, "m1");
  EXPECT_EQ(p.fields.front().tagId, "t1");
  EXPECT_EQ(p.fields.front().value, 9);
  EXPECT_EQ(console_.count("reloading client"), 2u);
}

// A configuration nested deeper than any reader of outside JSON accepts is
// refused before anything stops: the running devices go on.
TEST_F(ClientTest, TooDeepReloadLeavesTheRunningDevices) {
  startAll({{"d1", "u1", s1_.port()}}, {&s1_});
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  EXPECT_EQ(client_->Reload(app_, deep).text(), "unmarshal failed: json: exceeded max depth");
  EXPECT_EQ(client_->Start(app_, deep).text(), "unmarshal failed: json: exceeded max depth");
  s1_.send(dataPacket(4));
  ASSERT_TRUE(app_.waitForPoints(1));
  EXPECT_EQ(app_.points().front().nodeId, "d1");
  EXPECT_TRUE(app_.logs("warn").empty());  // no link was closed
  EXPECT_EQ(console_.count("successfully stopped client"), 0u);
}

// Threads the system refuses: the device whose pipeline cannot start fails
// alone, named on the console and to the platform; the others run.
TEST_F(ClientTest, ADeviceWithoutAThreadFailsAlone) {
  service::PipelineOptions o = fast();
  std::atomic<int> calls{0};
  o.startThread = [&calls](std::jthread& t, std::function<void(std::stop_token)> body) {
    // The pipelines' tasks start in device order, before any sender.
    if (++calls == 2) return sdk::Error("cannot create thread: Resource temporarily unavailable");
    return sdk::startStoppableThread(t, std::move(body));
  };
  client_ = std::make_unique<service::Client>(o);
  ASSERT_FALSE(client_->Start(
      app_,
      config({{"d1", "u1", s1_.port()}, {"d2", "u2", s2_.port()}, {"d3", "u3", s3_.port()}})));
  for (sdtest::UdpPeer* s : {&s1_, &s3_}) ASSERT_TRUE(s->answerRestart());
  s1_.send(dataPacket(1));
  s3_.send(dataPacket(3));
  ASSERT_TRUE(app_.waitForPoints(2));

  auto errors = app_.logs("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].uid, "u2");
  EXPECT_EQ(errors[0].text,
            " start pipeline failed: cannot create thread: Resource temporarily unavailable");
  EXPECT_EQ(console_.count("u2  start pipeline failed: cannot create thread"), 1u);
  EXPECT_EQ(client_->Run(app_, "d2", "$A1,!").text(), "device not connected");
  auto metrics = client_->metrics();
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[1].second.state, service::PipelineState::Ended);
  EXPECT_FALSE(client_->Stop(app_));
}

TEST_F(ClientTest, PipelineWithoutALinkStopsAndAnswersClearly) {
  ASSERT_FALSE(client_->Start(app_, config({{"d1", "u1", s1_.port(), 17}})));
  ASSERT_TRUE(app_.waitForLogs("error", 1));  // init refused the channel count
  EXPECT_EQ(client_->Run(app_, "d1", "$A1,!").text(), "device not connected");
  EXPECT_EQ(client_->Debug(app_, R"({"id":"d1","order":"Q"})").err.text(), "device not connected");
  sdk::Result<sdk::Value> r = client_->Debug(app_, R"({"id":"d1"})");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.value.isNull());
  EXPECT_FALSE(client_->Stop(app_));
  EXPECT_FALSE(client_->Stop(app_));
}

TEST_F(ClientTest, StopBeforeTheLinkOpensStillEndsThePipeline) {
  // Stop may come while a pipeline is still starting; the link it opens
  // afterwards is closed at once and the pipeline ends at its first read.
  ASSERT_FALSE(client_->Start(app_, config({{"d1", "u1", s1_.port()}})));
  EXPECT_FALSE(client_->Stop(app_));
  ASSERT_TRUE(app_.waitForLogs("warn", 1));
  client_.reset();
  EXPECT_EQ(closedLinkWarnings(), 1u);
}

}  // namespace
