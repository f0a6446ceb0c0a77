// The host under peers that stop answering or send too much, with the
// driver process: a gateway or Consul agent that accepts and never answers,
// a broker that stops reading, a command-channel message at the size cap.
// Each takes the driver's own limits or megabytes of traffic (seconds
// each), hence the slow label.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sdk/command/ws_connection.h"
#include "sdk/http/http.h"
#include "support/e2e_rig.h"

namespace {

using namespace std::chrono_literals;
using sdtest::contains;
using sdtest::Stream;

// Completes TCP connections (the kernel does, from the backlog) and never
// reads or answers.
class SilentPeer {
 public:
  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
};

// A gateway that never answers the configuration fetch: the fetch gives
// up after the stall limit, warns, and is repeated 5 s later.
TEST(HostLimitsSlow, SilentGatewayFetchGivesUpAndIsRetried) {
  sdtest::E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();  // the Consul agent
  SilentPeer gateway;
  sdtest::DriverSettings s;
  s.gatewayPort = gateway.port();
  rig.startDriver(s);
  auto first = rig.driver().waitForLine(
      Stream::Out, contains("level=warning msg=\"查询配置错误, Get \\\"http://127.0.0.1:"), 25s);
  ASSERT_TRUE(first) << rig.transcript();
  EXPECT_NE(first->find("Operation too slow"), std::string::npos) << *first;
  std::size_t seen = 0;
  auto second = rig.driver().waitForLine(
      Stream::Out,
      [&](std::string_view l) { return l.find("查询配置错误, ") != l.npos && ++seen == 2; }, 25s);
  EXPECT_TRUE(second) << rig.transcript();
  EXPECT_EQ(rig.driver().waitExit(0ms), std::nullopt);
}

// An agent that never answers the registration: the start-up ends through
// the registration's own failure path, a panic and status 2.
TEST(HostLimitsSlow, SilentConsulAgentEndsTheStartUp) {
  sdtest::E2eRig rig;
  rig.addDefaultDevice();
  rig.startPlatform();
  SilentPeer agent;
  sdtest::DriverSettings s;
  s.consulPort = agent.port();
  rig.startDriver(s);
  ASSERT_EQ(rig.driver().waitExit(25s), 2) << rig.transcript();
  EXPECT_TRUE(
      rig.driver().waitForLine(Stream::Out, contains("level=panic msg=\"注册服务,Put "), 5s))
      << rig.transcript();
}

// The status /healthz answers on the driver's service port.
long healthStatus(sdk::http::Client& http, int port, std::string* body = nullptr) {
  sdk::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  req.timeoutMs = 5000;
  auto r = http.perform(req);
  if (body != nullptr) *body = r.value.body;
  return r.err ? 0 : r.value.status;
}

// A broker that stops reading keeps the connection up for more than a
// minute; /healthz tells within seconds that publishing stands still. Once
// it moves again, what was held up goes out seconds late: /healthz says how
// far behind, and turns 200 once publishing has caught up.
TEST(HostLimitsSlow, HealthzReportsABrokerStallAndTheBacklogAfterIt) {
  sdtest::E2eRig rig;
  rig.addStation({"--channels", "1-2", "--pkgs", "32", "--interval", "0.00005", "--rate",
                  "realtime", "--waveform", "constant", "--start-reply", "$OK!"});
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = rig.station(0).port(), .tags = {{"t1", 1}, {"t2", 2}}}}));
  rig.startPlatform();
  sdtest::DriverSettings quiet;
  quiet.logLevel = "error";
  rig.startDriver(quiet);
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 1000, 20s)) << rig.transcript();
  sdk::http::Client http;
  ASSERT_EQ(healthStatus(http, rig.healthPort()), 200);

  rig.broker().pause();
  std::string body;
  bool stalled = sdtest::pollUntil(
      [&] { return healthStatus(http, rig.healthPort(), &body) == 503; }, 30s, 200ms);
  rig.broker().resume();
  ASSERT_TRUE(stalled) << rig.transcript();
  // A broker that takes nothing stalls publishing; the kernel may still let
  // a trickle through its buffers, and what trickles out is late.
  EXPECT_TRUE(body == "publishing stalled\n" || body.starts_with("publishing behind by ")) << body;
  ASSERT_TRUE(sdtest::pollUntil(
      [&] {
        return healthStatus(http, rig.healthPort(), &body) == 503 &&
               body.starts_with("publishing behind by ");
      },
      20s, 100ms))
      << body << rig.transcript();
  // The points held up since the stall began, at least the 5 s it took.
  EXPECT_GE(std::stoi(body.substr(std::string("publishing behind by ").size())), 5) << body;
  EXPECT_TRUE(body.ends_with(" s\n")) << body;
  EXPECT_TRUE(
      sdtest::pollUntil([&] { return healthStatus(http, rig.healthPort()) == 200; }, 20s, 200ms))
      << rig.transcript();
  EXPECT_EQ(rig.driver().waitExit(0ms), std::nullopt);
}

// A "VmHWM:" or "VmRSS:" figure of a process, in bytes (0 when unknown).
std::size_t procStatusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// A JSON array of zeros `bytes` long: the most values a text of that size
// can carry, which is what a value tree pays for.
std::string zeros(std::size_t bytes) {
  std::string s = bytes % 2 == 0 ? "[ " : "[";
  while (s.size() + 2 < bytes) s += "0,";
  s += "0]";
  return s;
}

std::string reply400(const std::string& id, const std::string& message) {
  return R"({"requestId":")" + id + R"(","data":{"code":400,"result":{"message":")" + message +
         "\"}}}\n";
}

TEST(HostLimitsSlow, LargeCommandMessagesCostASmallMultipleAndAreGivenBack) {
  constexpr std::size_t kCap = sdk::ws::Connection::kDefaultMaxMessageBytes;
  static_assert(kCap <= std::size_t{8} << 20, "requests are small; the cap need not be larger");
  sdtest::E2eRig rig;
  rig.writeDevices(R"([{"id":"m1","devices":[]}])");
  rig.startPlatform();
  sdtest::DriverSettings quiet;
  quiet.logLevel = "warn";
  pid_t pid = rig.startDriver(quiet).pid();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();
  ASSERT_EQ(rig.request(R"({"requestId":"s","action":"start"})").status, 200);
  std::size_t peakBefore = procStatusBytes(pid, "VmHWM");
  std::size_t rssBefore = procStatusBytes(pid, "VmRSS");
  ASSERT_GT(peakBefore, 0u);

  // Just under the cap: the argument of a "run" and of a "debug".
  struct Case {
    std::string head;
    std::string tail;
  };
  const Case cases[] = {
      {R"({"requestId":"r","action":"run","data":{"nodeId":"nobody","command":)", "}}"},
      {R"({"requestId":"d","action":"debug","data":{"id":"nobody","pad":)", "}}"},
  };
  for (const Case& c : cases) {
    std::string msg = c.head + zeros(kCap - c.head.size() - c.tail.size()) + c.tail;
    ASSERT_EQ(msg.size(), kCap);
    sdtest::PlatformSim::Answer a = rig.request(msg, 60s);
    std::string id = c.head.substr(14, 1);
    EXPECT_EQ(a.body, reply400(id, "device not found")) << a.status;
  }
  // The next reply comes once the channel is done with the last message.
  EXPECT_EQ(rig.request(R"({"requestId":"n","action":"stop"})").body,
            reply400("n", "未找到执行动作"));
  std::size_t peak = procStatusBytes(pid, "VmHWM") - peakBefore;
  std::size_t rssAfter = procStatusBytes(pid, "VmRSS");
  EXPECT_LT(peak, 4 * kCap) << "peak grew by " << peak / 1024 << " KiB";
  EXPECT_LT(rssAfter, rssBefore + kCap / 2)
      << "resident " << rssBefore / 1024 << " KiB before, " << rssAfter / 1024 << " KiB after";

  // One byte over the cap costs the connection, which is dialled again.
  std::string over = cases[0].head + zeros(kCap + 1 - cases[0].head.size() - 2) + "}}";
  EXPECT_EQ(rig.request(over, 60s).status, 502);
  ASSERT_TRUE(rig.waitForChannel(2)) << rig.transcript();
  EXPECT_EQ(rig.request(R"({"requestId":"after","action":"stop"})").body,
            reply400("after", "未找到执行动作"));
}

}  // namespace
