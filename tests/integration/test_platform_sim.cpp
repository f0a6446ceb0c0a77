// platform-sim itself: options, the configuration endpoint and its failure
// options, console-style commands over HTTP, and an orderly exit on signals.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "sdk/command/command_channel.h"
#include "support/fake_driver.h"
#include "support/platform_sim.h"
#include "support/recording_app.h"

namespace {

using namespace std::chrono_literals;

std::filesystem::path writeConfig(const std::string& name, const std::string& text) {
  std::filesystem::path p =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".json");
  std::ofstream(p) << text;
  return p;
}

sdtest::ProcessOptions simOptions(std::vector<std::string> args) {
  sdtest::ProcessOptions o;
  o.exe = sdtest::platformSimPath();
  o.args = std::move(args);
  return o;
}

TEST(PlatformSim, HelpAndBadOptions) {
  sdtest::Process help(simOptions({"--help"}));
  EXPECT_EQ(help.waitExit(10s), 0);
  EXPECT_TRUE(help.waitForLine(sdtest::Stream::Out, sdtest::contains("--fail-first N"), 1s));

  sdtest::Process bad(simOptions({"--port", "x"}));
  EXPECT_EQ(bad.waitExit(10s), 2);
  EXPECT_TRUE(bad.waitForLine(sdtest::Stream::Err, sdtest::contains("bad option --port"), 1s));
}

TEST(PlatformSim, ServesTheConfigurationFileAsItIsNow) {
  std::filesystem::path cfg = writeConfig("sim-config", R"({"v":1})");
  sdtest::PlatformSim sim({"--config", cfg.string(), "--fail-first", "2"});
  EXPECT_EQ(sim.get("/driver/driver/d1/s1/config").status, 503);
  EXPECT_EQ(sim.get("/driver/driver/d1/s1/config").status, 503);
  sdtest::PlatformSim::Answer a = sim.get("/driver/driver/d1/s1/config");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"v":1})");
  std::ofstream(cfg) << R"({"v":2})";
  EXPECT_EQ(sim.get("/driver/driver/d1/s1/config").body, R"({"v":2})");
  EXPECT_EQ(sim.state()["configFetches"].size(), 4u);
  EXPECT_EQ(sim.state()["configFetches"][0], "/driver/driver/d1/s1/config");
  std::filesystem::remove(cfg);
}

TEST(PlatformSim, StatusOption) {
  sdtest::PlatformSim sim({"--status", "404"});
  sdtest::PlatformSim::Answer a = sim.get("/driver/driver/d1/s1/config");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, " simulated failure\n");
}

TEST(PlatformSim, RequestsWithoutADriver) {
  sdtest::PlatformSim sim;
  EXPECT_EQ(sim.request(R"({"action":"start"})").status, 503);
  EXPECT_EQ(sim.post("/sim/command", "start").status, 503);
  EXPECT_EQ(sim.post("/sim/command", "bogus").status, 400);
  EXPECT_EQ(sim.get("/nowhere").status, 404);
  EXPECT_FALSE(sim.waitForConnections(1, 50ms));
}

TEST(PlatformSim, ConsoleCommandsReachTheDriver) {
  sdtest::PlatformSim sim;
  sdtest::ConsoleCapture console;
  sdtest::RecordingApp app;
  sdtest::FakeDriver driver;
  sdk::CommandChannelContext ctx;
  ctx.traefikAddress = sim.address();
  ctx.getConfig = [] { return sdk::Result<std::string>{"{}", {}}; };
  ctx.app = &app;
  ctx.driver = &driver;
  auto channel = sdk::CommandChannel::start(std::move(ctx));
  ASSERT_TRUE(sim.waitForConnections(1));

  sdtest::PlatformSim::Answer a = sim.post("/sim/command", R"(run d7 {"z":1,"y":"<"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"requestId\":\"sim-1\",\"data\":{\"code\":200,\"result\":{\"message\":"
            "\"指令写入成功\"}}}\n");
  EXPECT_EQ(sim.post("/sim/command", "debug [1,2]").status, 200);
  EXPECT_EQ(sim.post("/sim/command", "start").status, 200);
  std::vector<sdtest::DriverCall> calls = driver.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].nodeId, "d7");
  EXPECT_EQ(calls[0].bytes, R"({"y":"\u003c","z":1})");
  EXPECT_EQ(calls[1].bytes, "[1,2]");
  EXPECT_EQ(calls[2].op, "Start");
  EXPECT_TRUE(sim.process().waitForLine(sdtest::Stream::Out,
                                        sdtest::contains("<- {\"requestId\":\"sim-1\""), 1s));
  channel->stop();
}

TEST(PlatformSim, ExitsCleanlyOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    sdtest::PlatformSim sim;
    sim.process().signal(sig);
    EXPECT_EQ(sim.process().waitExit(10s), 0) << sig;
  }
}

}  // namespace
