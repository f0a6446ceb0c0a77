// The command channel under a gateway that ends every connection at once:
// it is not dialled thousands of times a second, and it is served as before
// once it answers again.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "sdk/command/command_channel.h"
#include "support/fake_driver.h"
#include "support/platform_sim.h"
#include "support/recording_app.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t connections(sdtest::PlatformSim& sim) {
  return sim.state()["connections"].get<std::size_t>();
}

// The command channel in this process, against the simulator.
class StormTest : public ::testing::Test {
 protected:
  void start(sdtest::PlatformSim& sim) {
    sdk::CommandChannelContext ctx;
    ctx.traefikAddress = sim.address();
    ctx.driverId = "d1";
    ctx.driverName = "station";
    ctx.serviceId = "s1";
    ctx.getConfig = [] { return sdk::Result<std::string>{"[]", {}}; };
    ctx.app = &app;
    ctx.driver = &driver;
    ctx.onDialFailure = [this](int, std::chrono::milliseconds) { ++failedDials; };
    channel = sdk::CommandChannel::start(std::move(ctx));
  }
  void TearDown() override {
    if (channel) channel->stop();
  }

  sdtest::ConsoleCapture console;
  sdtest::RecordingApp app;
  sdtest::FakeDriver driver;
  std::atomic<int> failedDials{0};
  std::unique_ptr<sdk::CommandChannel> channel;
};

// A gateway that sends an undecodable message on every new connection: the
// first few redials go out at once, then about one a second, each still
// made; a gateway that answers again ends the pacing.
TEST_F(StormTest, ConnectionsEndingAtOnceAreRedialledAtAPace) {
  sdtest::PlatformSim sim({"--greeting", "{broken"});
  start(sim);
  ASSERT_TRUE(sim.waitForConnections(4)) << sim.process().transcript();
  Clock::time_point fourth = Clock::now();
  ASSERT_TRUE(sim.waitForConnections(7)) << sim.process().transcript();
  EXPECT_GE(Clock::now() - fourth, 2500ms) << connections(sim);
  EXPECT_LE(connections(sim), 8u);
  EXPECT_EQ(failedDials.load(), 0);

  // The gateway speaks again (a connection greeted before may still be
  // ending): once a connection answers, drops are redialled at once,
  // however short the connections.
  ASSERT_EQ(sim.post("/sim/greeting", "").status, 200);
  std::string stop = R"({"requestId":"q","action":"stop"})";
  bool answered = false;
  for (int i = 0; i < 5 && !answered; ++i) {
    std::size_t n = connections(sim);
    answered = sim.request(stop).status == 200;
    if (!answered) sim.waitForConnections(n + 1, 3s);
  }
  ASSERT_TRUE(answered) << sim.process().transcript();
  std::size_t seen = connections(sim);
  Clock::time_point begin = Clock::now();
  for (std::size_t k = 1; k <= 6; ++k) {
    ASSERT_EQ(sim.post("/sim/drop").status, 200);
    ASSERT_TRUE(sim.waitForConnections(seen + k, 5s)) << k;
    ASSERT_EQ(sim.request(stop).status, 200) << k;
  }
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_EQ(failedDials.load(), 0);
}

}  // namespace
