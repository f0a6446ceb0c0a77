// Faults on the station side. With the real driver: a station killed and
// started again while the pipeline reads (told to start by the platform, or
// by the driver once it notices the silence), a station that stays down,
// and a station that never answers the stop order. With the driver client
// in this process (where its counters can be read): random datagrams among
// the data, a burst of ICMP errors, and a configuration of 500 devices
// whose threads and sockets must all go away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/client.h"
#include "service/data.h"
#include "support/e2e_rig.h"
#include "support/recording_app.h"
#include "support/tcp_client.h"
#include "support/udp_peer.h"

namespace {

using namespace std::chrono_literals;
using sdtest::contains;
using sdtest::E2eRig;
using sdtest::Stream;

constexpr std::size_t kBatch = sdtest::kDefaultBatchPoints;

std::string runStart(const std::string& id) {
  return R"({"requestId":")" + id + R"(","action":"run","data":{"nodeId":"d1","command":"$A1,!"}})";
}

const std::string kRunOk = "\"data\":{\"code\":200,\"result\":{\"message\":\"指令写入成功\"}}";

// The answer to GET `path` on the driver's service port, head included.
std::string get(int port, const std::string& path) {
  sdk::os::Socket s = sdtest::connectTo(port);
  if (s == sdk::os::kNoSocket) return {};
  sdtest::sendText(s, "GET " + path + " HTTP/1.0\r\n\r\n");
  std::string answer = sdtest::readToEnd(s);
  sdk::os::closeSocket(s);
  return answer;
}

std::size_t linesWith(sdtest::Process& p, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : p.lines(Stream::Out)) {
    if (l.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::size_t payloadsWith(const sdtest::MqttCollector& mqtt, const std::string& topic,
                         const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : mqtt.on(topic)) {
    if (m.payload.find(text) != std::string::npos) ++n;
  }
  return n;
}

// A UDP socket on 127.0.0.1:port that answers nothing: a station whose host
// is down, seen from the driver (no ICMP errors either).
class DeafStation {
 public:
  explicit DeafStation(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      throw std::runtime_error("deaf station: bind failed");
    }
  }
  ~DeafStation() { ::close(fd_); }
  DeafStation(const DeafStation&) = delete;
  DeafStation& operator=(const DeafStation&) = delete;

  // The next datagram within `bound`.
  std::optional<std::string> receive(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
    char buf[64];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
};

// The station dies; an order sent to it meanwhile comes back as a refused
// read that the platform hears of; the pipeline goes on and a new station on
// the same port is told to start through the command channel.
TEST(StationFaults, StationKilledAndRestartedWhileReading) {
  E2eRig rig;
  sdtest::StationSim& station = rig.addDefaultDevice();
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 2 * kBatch, 20s)) << rig.transcript();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();

  station.kill();
  EXPECT_NE(rig.request(runStart("r1")).body.find(kRunOk), std::string::npos);
  auto warn = rig.mqtt().waitForPayload("logs/warn/u1", "read UDP failed: ", 10s);
  ASSERT_TRUE(warn) << rig.transcript();
  EXPECT_NE(warn->payload.find("connection refused"), std::string::npos) << warn->payload;
  EXPECT_EQ(rig.driver().waitExit(0ms), std::nullopt);

  station.restart();
  std::size_t seen = rig.mqtt().count("data/u1");
  EXPECT_NE(rig.request(runStart("r2")).body.find(kRunOk), std::string::npos);
  ASSERT_TRUE(station.waitForOrder("$A1,!", 10s)) << station.process().transcript();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", seen + 3 * kBatch, 10s)) << rig.transcript();
  auto last = sdtest::parseDataMessage(rig.mqtt().on("data/u1").back().payload);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->fields, (std::map<std::string, double>{{"t1", 1.5}, {"t2", 1.5}}));
  EXPECT_EQ(rig.mqtt().count("logs/error/u1"), 0u);
}

// A station that reboots (same address and port) waits for a start order.
// Nobody sends one: the driver notices the silence after 5 s, says so once,
// sends the start order itself and says once that the station recovered.
TEST(StationFaults, RebootedStationIsToldToStartAgain) {
  E2eRig rig;
  sdtest::StationSim& station = rig.addDefaultDevice();
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 2 * kBatch, 20s)) << rig.transcript();

  station.kill();
  station.restart();
  auto silent = rig.mqtt().waitForPayload("logs/warn/u1", "station silent: nothing received", 15s);
  ASSERT_TRUE(silent) << rig.transcript();
  const std::string forText = "nothing received for ";
  const double quiet =
      std::stod(silent->payload.substr(silent->payload.find(forText) + forText.size()));
  EXPECT_GE(quiet, 5.0) << silent->payload;
  ASSERT_TRUE(station.waitForOrder("$A1,!", 10s)) << station.process().transcript();
  const std::size_t seen = rig.mqtt().count("data/u1");
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", seen + 3 * kBatch, 10s)) << rig.transcript();
  ASSERT_TRUE(rig.mqtt().waitForPayload("logs/warn/u1", "station recovered after ", 10s))
      << rig.transcript();
  EXPECT_EQ(payloadsWith(rig.mqtt(), "logs/warn/u1", "station silent"), 1u);
  EXPECT_EQ(linesWith(rig.driver(), "level=warning msg=\"station silent: nothing received"), 1u);
  EXPECT_EQ(linesWith(rig.driver(), "level=warning msg=\"station recovered after"), 1u);
  EXPECT_EQ(rig.mqtt().count("logs/error/u1"), 0u);
}

// A station that stays down: the device shows as silent on the status page
// and in /metrics, and costs one start order (with its resends, every 3 s)
// at a time, not a flood.
TEST(StationFaults, StationThatStaysDownIsShownSilentAndAskedSlowly) {
  E2eRig rig;
  sdtest::StationSim& station = rig.addDefaultDevice();
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(station.waitForOrder("$A1,!", 20s)) << rig.transcript();
  station.kill();
  DeafStation deaf(station.port());

  ASSERT_TRUE(rig.mqtt().waitForPayload("logs/warn/u1", "station silent: nothing received", 15s))
      << rig.transcript();
  const std::string metrics = get(rig.healthPort(), "/metrics");
  EXPECT_NE(metrics.find("\nstation_driver_pipeline_state{device=\"d1\"} 3\n"), std::string::npos)
      << metrics;
  const std::string status = get(rig.healthPort(), "/status.json");
  EXPECT_NE(status.find(R"("uid":"u1","state":"silent")"), std::string::npos) << status;

  // The order, then its resend after the 3 s reply wait; nothing else.
  const auto end = std::chrono::steady_clock::now() + 4s;
  std::vector<std::string> orders;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto d = deaf.receive(left);
    if (!d) break;
    orders.push_back(*d);
  }
  EXPECT_GE(orders.size(), 1u);
  EXPECT_LE(orders.size(), 3u);
  for (const auto& o : orders) EXPECT_EQ(o, "$A1,!");
  EXPECT_EQ(payloadsWith(rig.mqtt(), "logs/warn/u1", "station silent"), 1u);
}

// The pipeline waits in the stop exchange (sending the order again every
// 3 s, some 12 s in all); the command channel still answers meanwhile, and
// SIGINT ends the process at once.
TEST(StationFaults, StationNeverAnsweringStopDoesNotHoldTheShutdown) {
  E2eRig rig;
  std::vector<std::string> args = sdtest::defaultStationArgs();
  args.insert(args.end(), {"--stop-reply", "none"});
  sdtest::StationSim& station = rig.addStation(args);
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = station.port(), .tags = {{"t1", 1}}, .channels = 2}}));
  rig.startPlatform();
  rig.startDriver();
  ASSERT_TRUE(station.waitForOrder("$A0,!", 20s)) << rig.transcript();
  ASSERT_TRUE(rig.waitForChannel(1)) << rig.transcript();
  auto a = rig.request(R"({"requestId":"d","action":"debug","data":{"id":"d1"}})");
  EXPECT_EQ(a.body, R"({"requestId":"d","data":{"code":200,"result":null}})"
                    "\n");
  EXPECT_EQ(station.ordersSeen("$A1,!"), 0u);

  rig.driver().signal(SIGINT);
  ASSERT_EQ(rig.driver().waitExit(5s), 0) << rig.transcript();
  EXPECT_EQ(rig.mqtt().count("data/u1"), 0u);
  EXPECT_EQ(rig.platform().registrations()["deregistrations"].size(), 1u);
}

// ---- in this process ----

service::PipelineOptions fast() {
  service::PipelineOptions o;
  o.restartPause = 0ms;
  return o;
}

std::string packet(std::int64_t chan, std::vector<float> samples) {
  service::VData v;
  v.ChanNum = chan;
  v.interval = 0.001f;
  v.pkgs = static_cast<std::int64_t>(samples.size());
  v.data = std::move(samples);
  return service::encodeVData(v);
}

// Garbage of several shapes, none of them a valid data packet.
class Garbage {
 public:
  explicit Garbage(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    for (;;) {
      std::string d = shape(pick(6));
      service::VData v;
      if (service::parseVData(d, v)) return d;  // fails to parse: keep it
    }
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  std::string shape(std::size_t kind) {
    switch (kind) {
      case 0:  // anything, the empty datagram included
        return bytes(pick(200));
      case 1:  // framed
        return "$" + bytes(pick(100)) + "!";
      case 2:  // a reply code of any content
        return "$E" + bytes(pick(20)) + "!";
      case 3: {  // a data header whose length does not match
        std::string d =
            packet(1 + static_cast<std::int64_t>(pick(16)), std::vector<float>(pick(9)));
        if (pick(2) == 0)
          d.insert(d.size() - 1, bytes(1 + pick(8)));
        else
          d.erase(30 + pick(20), 1 + pick(4));
        return d;
      }
      case 4: {  // too many samples announced
        std::string d = packet(1, {1.0f});
        std::uint32_t pkgs = 1025 + static_cast<std::uint32_t>(pick(1u << 20));
        std::memcpy(d.data() + 14, &pkgs, 4);
        return d;
      }
      default:  // an order-like text without its frame
        return "$E" + std::to_string(pick(1000));
    }
  }

  std::mt19937 rng_;
};

TEST(StationFaults, RandomDatagramsCostOnlyThemselves) {
  sdtest::ConsoleCapture console(sdk::console::Level::Error);
  sdtest::RecordingApp app;
  sdtest::UdpPeer station;
  service::Client client(fast());
  ASSERT_FALSE(client.Start(app, sdtest::devicesJson({{.id = "d1",
                                                       .uid = "u1",
                                                       .port = station.port(),
                                                       .tags = {{"t1", 1}, {"t2", 2}},
                                                       .channels = 2}})));
  ASSERT_TRUE(station.answerRestart());

  Garbage garbage(20240611);
  const int rounds = 100, perRound = 100;
  std::uint64_t codes = 0, failures = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < perRound; ++i) {
      std::string d = garbage.next();
      (service::isReplyCode(d) ? codes : failures) += 1;
      ASSERT_TRUE(station.send(d));
    }
    // One valid round of both channels: a batch of two points. Waiting for
    // it keeps the socket's queue short, so nothing is lost on the way.
    float x = static_cast<float>(r);
    ASSERT_TRUE(station.send(packet(1, {x, x + 0.5f})));
    ASSERT_TRUE(station.send(packet(2, {-x, -x - 0.5f})));
    ASSERT_TRUE(app.waitForPoints(2 * static_cast<std::size_t>(r + 1), 10s)) << "round " << r;
  }

  auto points = app.points();
  ASSERT_EQ(points.size(), 2u * rounds);
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const auto& p = points[static_cast<std::size_t>(2 * r + k)];
      ASSERT_EQ(p.fields.size(), 2u);
      EXPECT_EQ(p.fields[0].tagId == "t1" ? p.fields[0].value : p.fields[1].value, r + 0.5 * k);
      EXPECT_EQ(p.fields[0].tagId == "t2" ? p.fields[0].value : p.fields[1].value, -r - 0.5 * k);
      if (k == 1) {
        EXPECT_EQ(p.time - points[static_cast<std::size_t>(2 * r)].time, 1);
      }
    }
  }
  // The sender counts a point once WritePoints has returned: a moment after
  // the App recorded it.
  auto written = [&] {
    auto all = client.metrics();
    return all.size() == 1 && all[0].second.pointsWritten == 2u * rounds;
  };
  EXPECT_TRUE(sdtest::pollUntil(written, 10s));
  auto metrics = client.metrics();
  ASSERT_EQ(metrics.size(), 1u);
  const service::PipelineMetrics& m = metrics[0].second;
  EXPECT_EQ(m.parseFailures, failures);
  EXPECT_EQ(m.replyCodes, codes);
  EXPECT_EQ(m.packetsParsed, 2u * rounds);
  EXPECT_EQ(m.datagrams, static_cast<std::uint64_t>(rounds) * (perRound + 2));
  EXPECT_EQ(m.pointsWritten, 2u * rounds);
  EXPECT_EQ(m.state, service::PipelineState::Reading);
  EXPECT_TRUE(app.logs("error").empty());

  // The code history keeps only the last 20 codes.
  auto history = client.Debug(app, R"({"id":"d1"})");
  ASSERT_FALSE(history.err);
  EXPECT_EQ(history.value.asList().size(), std::min<std::uint64_t>(codes, 20));
  ASSERT_FALSE(client.Stop(app));
}

// A link to a closed port: every order comes back as an ICMP "port
// unreachable", a failed read. Thousands of them reach the platform as the
// first few warnings and then one summary a second; the closed link's
// warning at the stop still goes out, once.
TEST(StationFaults, PortUnreachableErrorsReachThePlatformRateLimited) {
  sdtest::ConsoleCapture console(sdk::console::Level::Debug);
  sdtest::RecordingApp app;
  int port = 0;
  {
    sdtest::UdpPeer gone;
    port = gone.port();
  }
  service::PipelineOptions o = fast();
  o.silenceLimit = std::chrono::hours(1);  // only the orders below go out
  service::Client client(o);
  ASSERT_FALSE(client.Start(
      app, sdtest::devicesJson(
               {{.id = "d1", .uid = "u1", .port = port, .tags = {{"t1", 1}}, .channels = 1}})));
  auto metrics = [&client] { return client.metrics().at(0).second; };
  ASSERT_TRUE(
      sdtest::pollUntil([&] { return metrics().state == service::PipelineState::Reading; }, 10s));

  // One order at a time, each once the error of the one before has been
  // read, so that no send meets a pending error of its own; on until the
  // first summary has gone out (after a second), 1,000 errors at least.
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // The warnings allowed so far: the first 16, then one a second.
  auto bound = [&started] {
    return 16 + 1 +
           static_cast<std::size_t>(
               std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
  };
  const std::uint64_t before = metrics().readErrors;
  std::uint64_t errors = 0;
  std::vector<sdtest::RecordedLog> warns;
  auto summarised = [&warns] {
    return !warns.empty() && warns.back().text.find(" ... repeated ") != std::string::npos;
  };
  while (errors < 1000 || !summarised()) {
    ASSERT_LT(Clock::now() - started, 30s) << errors << " errors";
    ASSERT_FALSE(client.Run(app, "d1", R"("$Q0!")"));
    ++errors;
    ASSERT_TRUE(
        sdtest::pollUntil([&] { return metrics().readErrors >= before + errors; }, 10s, 1ms))
        << errors;
    warns = app.logs("warn");
    ASSERT_LE(warns.size(), bound()) << "after " << errors << " errors";
  }
  ASSERT_GE(warns.size(), 16u);
  std::uint64_t told = 0;  // the errors the warnings stand for
  for (std::size_t i = 0; i < warns.size(); ++i) {
    const std::string& t = warns[i].text;
    EXPECT_EQ(t.rfind("read UDP failed: read udp4 ", 0), 0u) << t;
    EXPECT_NE(t.find("connection refused"), std::string::npos) << t;
    EXPECT_EQ(t.back(), '\n');
    auto at = t.find(" ... repeated ");
    EXPECT_EQ(at != std::string::npos, i >= 16) << t;
    told += at == std::string::npos ? 1 : std::stoull(t.substr(at + 14));
  }
  EXPECT_LE(told, errors);
  EXPECT_GT(told, 16u);
  EXPECT_LE(console.count("read UDP failed:"), bound());

  ASSERT_FALSE(client.Stop(app));
  ASSERT_TRUE(app.waitForLogs("warn", warns.size() + 1));
  const std::string last = app.logs("warn").back().text;
  EXPECT_NE(last.find("use of closed network connection"), std::string::npos) << last;
  EXPECT_EQ(last.find(" ... repeated "), std::string::npos) << last;
  EXPECT_TRUE(app.logs("error").empty());
}

// Answers the restart of every device at one address: "$E184" to the stop
// order, then "$OK!" and one data packet to the start order.
class SharedStation {
 public:
  SharedStation() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // 500 stop orders arrive at once: room for all of them.
    int big = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("shared station: bind failed");
    }
    port_ = ntohs(sa.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { loop(); });
  }
  ~SharedStation() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }
  std::size_t starts() const { return starts_.load(); }

 private:
  void loop() {
    const std::string data = packet(1, {7.0f});
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      char buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string order(buf, static_cast<std::size_t>(n));
      auto reply = [&](const std::string& s) {
        ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      if (order == "$A0,!") reply("$E184");
      if (order == "$A1,!") {
        reply("$OK!");
        reply(data);
        ++starts_;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<std::size_t> starts_{0};
  std::thread thread_;
};

// 500 devices start, reload and stop; afterwards the threads and sockets
// of the pipelines are all gone again.
TEST(StationFaults, FiveHundredDevicesLeaveNoThreadsOrSockets) {
  sdtest::ConsoleCapture console(sdk::console::Level::Error);
  sdtest::RecordingApp app;
  SharedStation station;
  constexpr std::size_t kDevices = 500;
  std::vector<sdtest::DeviceSpec> devices;
  for (std::size_t i = 0; i < kDevices; ++i) {
    devices.push_back({.id = "d" + std::to_string(i),
                       .uid = "u" + std::to_string(i),
                       .port = station.port(),
                       .tags = {{"t1", 1}},
                       .channels = 1});
  }
  const std::string config = sdtest::devicesJson(devices);
  // The real 1 s pause between stop and start. Each station sends one
  // packet per start order and then falls silent: no second start order
  // within the test.
  service::PipelineOptions o;
  o.silenceLimit = std::chrono::hours(1);
  service::Client client(o);

  const std::size_t threads0 = sdtest::threadCount();
  const std::size_t fds0 = sdtest::fdCount();
  ASSERT_FALSE(client.Start(app, config));
  // Every pipeline read its packet and sent its point.
  ASSERT_TRUE(app.waitForPoints(kDevices, 60s)) << app.points().size();
  const std::size_t fds1 = sdtest::fdCount();
  const std::size_t threads1 = sdtest::threadCount();
  EXPECT_GE(fds1, fds0 + kDevices);
  EXPECT_GE(threads1, threads0 + kDevices);

  ASSERT_FALSE(client.Reload(app, config));
  ASSERT_TRUE(app.waitForPoints(2 * kDevices, 60s)) << app.points().size();
  EXPECT_EQ(station.starts(), 2 * kDevices);
  // The first configuration's threads end; one link per device is open.
  EXPECT_TRUE(sdtest::pollUntil([&] { return sdtest::threadCount() <= threads1; }, 30s))
      << sdtest::threadCount() << " threads, " << threads1 << " before the reload";
  EXPECT_TRUE(sdtest::pollUntil([&] { return sdtest::fdCount() <= fds1; }, 30s))
      << sdtest::fdCount() << " descriptors, " << fds1 << " before the reload";

  ASSERT_FALSE(client.Stop(app));
  EXPECT_TRUE(sdtest::pollUntil([&] { return sdtest::threadCount() == threads0; }, 30s))
      << sdtest::threadCount() << " threads, " << threads0 << " at first";
  EXPECT_TRUE(sdtest::pollUntil([&] { return sdtest::fdCount() == fds0; }, 30s))
      << sdtest::fdCount() << " descriptors, " << fds0 << " at first";
  EXPECT_EQ(app.logs("error").size(), 0u);
  // Each stopped pipeline said so once.
  EXPECT_TRUE(app.waitForLogs("warn", 2 * kDevices, 30s));
}

}  // namespace
