// The gateway over TLS: the configuration fetch at https:// and the command
// channel at wss://, against the platform simulator's TLS port with
// certificates the test makes. The chain and the name are always verified,
// and each refusal names its reason; through the library and through the
// driver executable (which make test-windows points at the Windows build).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "sdk/command/ws_connection.h"
#include "sdk/host/host.h"
#include "support/certificates.h"
#include "support/e2e_rig.h"
#include "support/env.h"
#include "support/platform_sim.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

class GatewayTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = std::make_unique<sdtest::Certificates>();
    if (!certs->ok()) return;
    dir = std::make_unique<sdtest::TempDir>("sdtest-gw-tls");
    dir->write("devices.json", R"({"models":[]})");
    sim = std::make_unique<sdtest::PlatformSim>(
        std::vector<std::string>{"--config", (dir->path() / "devices.json").string(), "--tls-cert",
                                 certs->path("server.pem"), "--tls-key", certs->path("server.key"),
                                 "--greeting", "hello over tls"});
  }
  static void TearDownTestSuite() {
    sim.reset();
    dir.reset();
    certs.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(certs->ok()) << certs->error();
    ASSERT_GT(sim->tlsPort(), 0) << sim->process().transcript();
  }

  static std::string tlsAddress() { return "127.0.0.1:" + std::to_string(sim->tlsPort()); }

  static std::unique_ptr<sdtest::Certificates> certs;
  static std::unique_ptr<sdtest::TempDir> dir;
  static std::unique_ptr<sdtest::PlatformSim> sim;
};

std::unique_ptr<sdtest::Certificates> GatewayTls::certs;
std::unique_ptr<sdtest::TempDir> GatewayTls::dir;
std::unique_ptr<sdtest::PlatformSim> GatewayTls::sim;

struct Case {
  const char* name;
  std::string ca;          // a CA file, or "" for the system's store
  std::string serverName;  // the name verified, or "" for the host
  std::string fetchWant;   // "" to succeed, else part of the fetch's refusal
  std::string dialWant;    // "" to succeed, else part of the dial's refusal
};

const Case kCases[] = {
    {"a good chain", "ca1", "", "", ""},
    {"a good chain, verified by name", "ca1", "localhost", "", ""},
    {"an unknown CA", "ca2", "", "SSL certificate problem: unable to get local issuer certificate",
     "tls: certificate verify failed: unable to get local issuer certificate"},
    {"a wrong name", "ca1", "gateway.example.org", "gateway.example.org",
     "tls: certificate verify failed: hostname mismatch"},
};

sdk::ws::Tls tlsOf(const sdtest::Certificates& certs, const Case& c) {
  return sdk::ws::Tls{c.ca.empty() ? "" : certs.path(c.ca + ".pem"), "", "", c.serverName};
}

TEST_F(GatewayTls, ConfigurationFetchOverHttps) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sdk::Host host;
    host.traefikAddress = tlsAddress();
    host.driverId = "d1";
    host.serviceId = "s1";
    host.gatewayTls = tlsOf(*certs, c);
    sdk::Result<std::string> r = host.getConfig();
    if (c.fetchWant.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value, R"({"models":[]})");
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.text().find(c.fetchWant), std::string::npos) << r.err.text();
    }
  }
}

TEST_F(GatewayTls, CommandChannelOverWss) {
  std::size_t connections = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sdk::ws::Connection conn({}, tlsOf(*certs, c));
    sdk::Error e = conn.dial("wss://" + tlsAddress() + "/driver/ws?driverId=d1", 10s);
    if (!c.dialWant.empty()) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.text().find(c.dialWant), std::string::npos) << e.text();
      continue;
    }
    ASSERT_FALSE(e) << e.text();
    ++connections;
    ASSERT_TRUE(sim->waitForConnections(connections));
    sdk::Result<std::string> greeting = conn.read();
    ASSERT_FALSE(greeting.err) << greeting.err.text();
    EXPECT_EQ(greeting.value, "hello over tls");
    // A reply larger than one TLS record and the write buffer.
    EXPECT_FALSE(conn.writeText(std::string(40000, 'r')));
  }
}

// Plain WebSocket to the TLS port, and TLS to the plain port: refused.
TEST_F(GatewayTls, SchemeAndPortMustAgree) {
  sdk::ws::Connection plain;
  EXPECT_TRUE(plain.dial("ws://" + tlsAddress() + "/driver/ws", 10s));
  sdk::ws::Connection secure({}, sdk::ws::Tls{certs->path("ca1.pem"), "", "", ""});
  sdk::Error e = secure.dial("wss://" + sim->address() + "/driver/ws", 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("tls: ", 0), 0u) << e.text();
}

// The same table through the driver executable: gateway TLS settings from
// the environment, files relative to its working folder, the registry on
// the simulator's plain port. A trusted gateway serves the configuration
// (the station's points flow) and the command channel (a request is
// answered); a refusal shows as the fetch's warning and the dial's error,
// each naming the reason, and the driver still stops cleanly.
TEST(GatewayTlsDriver, FetchAndCommandChannel) {
  sdtest::Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  sdtest::E2eRig rig;
  certs.copyTo(rig.dir() / "tls");
  rig.addDefaultDevice();
  sdtest::PlatformSim& sim = rig.startPlatform(
      {"--tls-cert", certs.path("server.pem"), "--tls-key", certs.path("server.key")});
  ASSERT_GT(sim.tlsPort(), 0) << sim.process().transcript();
  std::size_t connections = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sdtest::DriverSettings s;
    s.gatewayPort = sim.tlsPort();
    s.env["TRAEFIK.TLS"] = "on";
    if (!c.ca.empty()) s.env["TRAEFIK.CAFILE"] = "tls/" + c.ca + ".pem";
    if (!c.serverName.empty()) s.env["TRAEFIK.SERVERNAME"] = c.serverName;
    const std::size_t points = rig.mqtt().on("data/u1").size();
    sdtest::Process& p = rig.startDriver(s);
    if (c.fetchWant.empty()) {
      EXPECT_TRUE(rig.mqtt().waitForCount("data/u1", points + 1, 60s)) << rig.transcript();
      ASSERT_TRUE(rig.waitForChannel(++connections, 60s)) << rig.transcript();
      sdtest::PlatformSim::Answer a = rig.request(R"({"requestId":"7","action":"Start"})");
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_NE(a.body.find("未找到执行动作"), std::string::npos) << a.body;
    } else {
      EXPECT_TRUE(p.waitForLine(
          sdtest::Stream::Out,
          [&](std::string_view l) {
            return l.find("查询配置错误,") != std::string_view::npos &&
                   l.find(c.fetchWant) != std::string_view::npos;
          },
          60s))
          << p.transcript();
      EXPECT_TRUE(p.waitForLine(sdtest::Stream::Out,
                                sdtest::contains("尝试重新连接WebSocket第 1 次失败," + c.dialWant),
                                60s))
          << p.transcript();
    }
    p.signal(SIGINT);
    EXPECT_EQ(p.waitExit(30s), 0) << p.transcript();
  }
}

}  // namespace
