// The driver process against peers of the station side that are broken or
// hostile: a station that never sends a tagged channel, a configuration
// nested 50,000 levels deep, a station whose packets make every step
// empty, a gateway whose error body is 10 MiB, and a station that loses
// the first stop order. Each costs bounded memory and log volume, and the
// driver goes on where it can.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/e2e_rig.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using sdtest::contains;
using sdtest::E2eRig;
using sdtest::Stream;

// A field of /proc/<pid>/status in kB ("VmHWM", "Threads"); -1 when absent.
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// GET `path` on 127.0.0.1:port with HTTP/1.0: the whole answer, or "" when
// none came within the bound.
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      const auto end = std::chrono::steady_clock::now() + 5s;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

// The value of a metric line that starts with `sample` ("name{labels}").
long metricValue(const std::string& text, const std::string& sample) {
  auto at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + sample.size() + 2));
}

std::size_t linesWith(sdtest::Process& p, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : p.lines(Stream::Out)) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

sdtest::DriverSettings warnings() {
  sdtest::DriverSettings s;
  s.logLevel = "warn";
  return s;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The station serves channels 1 to 3 to a device tagged on 1 to 4: no batch
// ever completes. Before the bound the open batch grew without end (by
// gigabytes within seconds at a station's full rate), nothing was
// published and nothing logged.
TEST(HostileStation, TaggedChannelThatNeverArrivesCostsABoundedBatch) {
  E2eRig rig;
  sdtest::StationSim& station =
      rig.addStation({"--channels", "1-3", "--pkgs", "64", "--interval", "0.0001", "--waveform",
                      "constant", "--amplitude", "2.5", "--start-reply", "$OK!"});
  rig.writeDevices(sdtest::devicesJson({{.id = "d1",
                                         .uid = "u1",
                                         .port = station.port(),
                                         .tags = {{"t1", 1}, {"t2", 2}, {"t3", 3}, {"t4", 4}},
                                         .channels = 4}}));
  rig.startPlatform();
  rig.startDriver(warnings());

  auto warn = rig.mqtt().waitForPayload(
      "logs/warn/u1", "batch handed on incomplete, tagged channels never arrived: [4]", 20s);
  ASSERT_TRUE(warn) << rig.transcript();
  // The samples that came are published: one point per sample step.
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 8 * 64, 20s)) << rig.transcript();
  auto point = sdtest::parseDataMessage(rig.mqtt().on("data/u1").front().payload);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->fields, (std::map<std::string, double>{{"t1", 2.5}, {"t2", 2.5}, {"t3", 2.5}}));

  // About 3 s more of data, a round every 6.4 ms (less under a sanitizer,
  // which slows the driver several times over). The points come 8 rounds of
  // 64 steps at a time, so 8 such hand-ons more are 4,096 points.
#ifdef SD_SANITIZED
  constexpr std::size_t kMore = 8 * 8 * 64;
#else
  constexpr std::size_t kMore = 30'000;
#endif
  const std::size_t seen = rig.mqtt().count("data/u1");
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", seen + kMore, 30s)) << rig.transcript();
  std::string metrics = httpGet(rig.healthPort(), "/metrics");
  EXPECT_GE(metricValue(metrics, "station_driver_batches_incomplete_total{device=\"d1\"}"), 8)
      << metrics;
  const long peakKb = procStatus(rig.driver().pid(), "VmHWM");
  EXPECT_GT(peakKb, 0);
#ifndef SD_SANITIZED
  // A sanitizer's quarantine alone holds more than this.
  EXPECT_LT(peakKb, 100 * 1024) << "peak RSS " << peakKb << " kB";
#endif
  // One warning per note window, not one per batch.
  EXPECT_LE(linesWith(rig.driver(), "batch handed on incomplete"), 10u);
}

// The configuration at start nests 50,000 levels: the driver's start fails
// as any unreadable configuration does, with status 2 and no crash.
TEST(HostileStation, DeepConfigurationAtStartIsAFailedStart) {
  E2eRig rig;
  rig.writeDevices(nested(50'000));
  rig.startPlatform();
  rig.startDriver();
  ASSERT_EQ(rig.driver().waitExit(20s), 2) << rig.transcript();
  EXPECT_TRUE(rig.driver().waitForLine(
      Stream::Out,
      contains("level=panic msg=\"驱动启动错误,unmarshal failed: json: exceeded max depth\""), 1s))
      << rig.transcript();
}

// On reload the same text gets a 400 reply and the running device goes on.
TEST(HostileStation, DeepConfigurationOnReloadLeavesTheDevicesRunning) {
  E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 2 * sdtest::kDefaultBatchPoints, 20s))
      << rig.transcript();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();

  rig.writeDevices(nested(50'000));
  auto a = rig.request(R"({"requestId":"r1","action":"reload"})");
  EXPECT_EQ(a.body, R"({"requestId":"r1","data":{"code":400,"result":{"message":)"
                    R"("unmarshal failed: json: exceeded max depth"}}})"
                    "\n");
  const std::size_t seen = rig.mqtt().count("data/u1");
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", seen + 4 * sdtest::kDefaultBatchPoints, 10s))
      << rig.transcript();
  EXPECT_EQ(rig.driver().waitExit(0ms), std::nullopt);
}

// Every batch of this station has 576 steps, 512 of them with nothing due
// (its channel 2 is tagged with FreqScale 9). The "send nothing" warnings
// of a device collapse to the first few and a summary a second.
TEST(HostileStation, RepeatedWarningsCollapseIntoSummaries) {
  E2eRig rig;
  sdtest::StationSim& station = rig.addStation(
      {"--channels", "1-2", "--pkgs", "64", "--interval", "0.001", "--start-reply", "$OK!"});
  rig.writeDevices(sdtest::devicesJson({{.id = "d1",
                                         .uid = "u1",
                                         .port = station.port(),
                                         .tags = {{"t1", 1, 1}, {"t2", 2, 9}},
                                         .channels = 2}}));
  rig.startPlatform();
  const auto started = std::chrono::steady_clock::now();
  rig.startDriver(warnings());
  // 40 batches, about 2.6 s of data: over 20,000 empty steps.
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 40 * 64, 30s)) << rig.transcript();
  ASSERT_TRUE(rig.driver().waitForLine(Stream::Out, contains("send nothing ... repeated "), 10s))
      << rig.transcript();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::size_t lines = linesWith(rig.driver(), "send nothing");
  EXPECT_LE(lines, 16 + static_cast<std::size_t>(seconds.count()) + 2) << lines << " lines";
}

// A gateway that answers the configuration request with a 10 MiB error
// body: the warning line carries a few KiB of it and says how much was cut.
TEST(HostileStation, HugeGatewayErrorBodyIsCutInTheLog) {
  E2eRig rig;
  rig.startPlatform();  // the Consul agent only
  const std::string body(10 << 20, 'x');
  sdtest::HttpServer gateway([&body](const sdtest::HttpRequest&) {
    return sdtest::HttpReply{502, {}, body};
  });
  sdtest::DriverSettings s;
  s.gatewayPort = gateway.port();
  rig.startDriver(s);
  auto line =
      rig.driver().waitForLine(Stream::Out, contains("level=warning msg=\"查询配置错误, "), 20s);
  ASSERT_TRUE(line) << rig.transcript().substr(0, 4000);
  EXPECT_LT(line->size(), 8u * 1024);
  EXPECT_NE(line->find(" bytes cut]"), std::string::npos) << line->substr(0, 200);
}

// The first stop order is lost: the driver sends it again after its reply
// wait, and data flows within seconds rather than never.
TEST(HostileStation, LostStopOrderIsSentAgain) {
  E2eRig rig;
  std::vector<std::string> args = sdtest::defaultStationArgs();
  args.insert(args.end(), {"--ignore-stops", "1"});
  sdtest::StationSim& station = rig.addStation(args);
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = station.port(), .tags = {{"t1", 1}}, .channels = 2}}));
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(station.waitForOrder("$A0,!", 20s)) << rig.transcript();
  ASSERT_TRUE(station.waitForOrder("$A0,!", 10s, 2)) << station.process().transcript();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", sdtest::kDefaultBatchPoints, 10s))
      << rig.transcript();
  EXPECT_EQ(station.ordersSeen("$A0,!"), 2u);
}

}  // namespace
