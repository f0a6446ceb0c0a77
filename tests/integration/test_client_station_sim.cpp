// The driver client against two running station simulators: the stations'
// packets come out as points through the App, orders and query replies go
// both ways, and Stop ends both pipelines.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/client.h"
#include "support/process.h"
#include "support/recording_app.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPackets = 5;  // per channel and start order
constexpr int kPkgs = 8;     // samples per packet
constexpr int kChannels = 4;

// A port of 0 means that no listening line was read, so each test checks it before building a
// configuration.
struct Sim {
  std::unique_ptr<sdtest::Process> proc;
  int port = 0;
};

// Port 0 lets the system choose a free port, which the simulator then prints. The wait for that
// line also keeps the test from starting the client before the station is up.
Sim startSim(const std::string& amplitude) {
  sdtest::ProcessOptions o;
  o.exe = SD_BINARY_DIR "/tools/station-sim";
  o.args = {"--port",        "0",
            "--channels",    "1-4",
            "--pkgs",        std::to_string(kPkgs),
            "--interval",    "0.001",
            "--rate",        "realtime",
            "--count",       std::to_string(kPackets),
            "--waveform",    "constant",
            "--amplitude",   amplitude,
            "--start-reply", "$OK!"};
  Sim s;
  s.proc = std::make_unique<sdtest::Process>(o);
  const std::string prefix = "station-sim listening on 127.0.0.1:";
  auto line = s.proc->waitForLine(sdtest::Stream::Out, sdtest::contains(prefix), 10s);
  if (line) s.port = std::stoi(line->substr(line->find(prefix) + prefix.size()));
  return s;
}

std::string config(int port1, int port2) {
  std::string tags;
  for (int ch = 1; ch <= kChannels; ++ch) {
    if (ch > 1) tags += ',';
    tags += R"({"id":"t)" + std::to_string(ch) + R"(","num":)" + std::to_string(ch) +
            R"(,"freqScale":1})";
  }
  // The literal channel count here, the "1-4" in startSim and kChannels must change together.
  auto dev = [](const char* id, const char* uid, int port) {
    return std::string(R"({"id":")") + id + R"(","uid":")" + uid +
           R"(","device":{"settings":{"driverName":"station","addr":"127.0.0.1","port":)" +
           std::to_string(port) + R"(,"channels":4,"startChannel":1}}})";
  };
  return R"([{"id":"m1","device":{"tags":[)" + tags + R"(]},"devices":[)" + dev("d1", "u1", port1) +
         "," + dev("d2", "u2", port2) + "]}]";
}

TEST(ClientStationSim, StationsPacketsArePublishedAsPoints) {
  // The two amplitudes differ so that a point credited to the wrong station shows up as a wrong
  // value.
  Sim a = startSim("1.5");
  Sim b = startSim("2.5");
  ASSERT_NE(a.port, 0) << a.proc->transcript();
  ASSERT_NE(b.port, 0) << b.proc->transcript();

  // The app is declared before the client, so when an ASSERT leaves the test early the client is
  // destroyed first, while the app still exists.
  sdtest::RecordingApp app;
  auto client = std::make_unique<service::Client>();
  ASSERT_FALSE(client->Start(app, config(a.port, b.port)));

  // Each round of four channel packets is one batch of kPkgs points.
  const std::size_t perDevice = kPackets * kPkgs;
  // Five packets of eight samples make 40 points for each device, 80 in all.
  ASSERT_TRUE(app.waitForPoints(2 * perDevice, 20s))
      << app.points().size() << " points\n"
      << a.proc->transcript() << b.proc->transcript();

  // Points of the two stations may arrive interleaved. Grouping by node keeps the arrival order
  // within each station, which the time check below relies on.
  std::map<std::string, std::vector<sdtest::RecordedPoint>> byNode;
  for (const auto& p : app.points()) byNode[p.nodeId].push_back(p);
  ASSERT_EQ(byNode.size(), 2u);
  const std::map<std::string, std::pair<std::string, double>> want = {{"d1", {"u1", 1.5}},
                                                                      {"d2", {"u2", 2.5}}};
  for (const auto& [node, points] : byNode) {
    SCOPED_TRACE(node);
    ASSERT_EQ(points.size(), perDevice);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& p = points[i];
      EXPECT_EQ(p.uid, want.at(node).first);
      EXPECT_EQ(p.modelId, "m1");
      ASSERT_EQ(p.fields.size(), static_cast<std::size_t>(kChannels));
      for (std::size_t ch = 0; ch < static_cast<std::size_t>(kChannels); ++ch) {
        EXPECT_EQ(p.fields[ch].tagId, "t" + std::to_string(ch + 1));
        EXPECT_EQ(p.fields[ch].value, want.at(node).second);
      }
      // Within a batch the steps are one interval (1 ms) apart.
      if (i % kPkgs != 0) {
        // The first point of each batch (i = 0, 8, 16, 24, 32) is left out, because the gap
        // between two packets is not fixed at 1 ms.
        EXPECT_EQ(p.time - points[i - 1].time, 1);
      }
    }
  }

  // Query orders: the replies reach the code history ahead of the data of a
  // new start order, whose points show that they have been read.
  auto none = client->Debug(app, R"({"id":"d1","order":"Q"})");
  ASSERT_FALSE(none.err);
  // The command is JSON, so the order travels as a quoted string.
  ASSERT_FALSE(client->Run(app, "d1", R"("$A1,!")"));
  // Only d1 gets the new start order, so one more run of 40 points brings the total from 80 to
  // 120.
  ASSERT_TRUE(app.waitForPoints(3 * perDevice, 20s)) << a.proc->transcript();
  auto codes = client->Debug(app, R"({"id":"d1"})");
  ASSERT_FALSE(codes.err);
  ASSERT_EQ(codes.value.kind(), sdk::Kind::List);
  // This must hold before front and back are read, as an empty list has neither.
  ASSERT_EQ(codes.value.asList().size(), 13u);
  EXPECT_EQ(codes.value.asList().front().asString(), "$E10!");
  EXPECT_EQ(codes.value.asList().back().asString(), "$E112!");

  ASSERT_FALSE(client->Stop(app));
  // The warnings come from the two pipelines as their sockets are closed, one each, and may trail
  // Stop. Waiting here and counting again after the reset also catches an extra warning logged
  // during teardown.
  ASSERT_TRUE(app.waitForLogs("warn", 2, 10s));
  client.reset();
  for (const auto& l : app.logs("warn")) {
    EXPECT_EQ(l.text.rfind("read UDP failed: ", 0), 0u) << l.text;
    EXPECT_NE(l.text.find("use of closed network connection"), std::string::npos) << l.text;
  }
  EXPECT_EQ(app.logs("warn").size(), 2u);
  EXPECT_TRUE(app.logs("error").empty());
}

}  // namespace
