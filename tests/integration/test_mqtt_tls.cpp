// TLS to the broker against mosquitto's TLS listener, with certificates the
// test makes with openssl: the chain and the name are always verified, and
// each refusal names its reason; through the client library and through
// the driver executable (which make test-windows points at the Windows
// build).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdk/mqtt/mqtt_channel.h"
#include "sdk/mqtt/mqtt_client.h"
#include "sdk/os/tcp_connect.h"
#include "support/brokers.h"
#include "support/certificates.h"
#include "support/e2e_rig.h"
#include "support/mqtt_collector.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

using sdtest::Certificates;

struct Case {
  const char* name;
  std::string serverCert;  // of the broker: "server" or "expired"
  bool clientCertNeeded;   // the broker asks for a client certificate
  std::string ca;          // the client's trust: a CA file, or "" for the system's
  std::string clientCert;  // the client's certificate, or ""
  std::string serverName;  // the name verified, or "" for the host
  // "" to connect, else part of the refusal.
  std::string want;
};

// Each trust, name and client-certificate setting, and what it gives.
std::vector<Case> tlsCases() {
  return {
      {"a good chain", "server", false, "ca1", "", "", ""},
      {"a good chain, verified by name", "server", false, "ca1", "", "localhost", ""},
      {"an unknown CA", "server", false, "ca2", "", "",
       "certificate verify failed: unable to get local issuer certificate"},
      {"the system's store does not know the test CA", "server", false, "", "", "",
       "certificate verify failed: unable to get local issuer certificate"},
      {"a wrong name", "server", false, "ca1", "", "broker.example.org",
       "certificate verify failed: hostname mismatch"},
      {"an expired certificate", "expired", false, "ca1", "", "",
       "certificate verify failed: certificate has expired"},
      // TLS 1.3 refuses after the client's handshake is done, with an alert
      // and a reset (see AlertBehindAResetIsTheReason).
      {"a client certificate required and missing", "server", true, "ca1", "", "",
       "tlsv13 alert certificate required"},
      {"a client certificate required and one of another CA", "server", true, "ca1", "stranger", "",
       "tlsv1 alert unknown ca"},
      {"a client certificate required and given", "server", true, "ca1", "client", "", ""},
  };
}

TEST(MqttTls, ChainNameAndClientCertificates) {
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  for (const Case& c : tlsCases()) {
    SCOPED_TRACE(c.name);
    sdtest::MosquittoBroker broker({.tlsCert = certs.path(c.serverCert + ".pem"),
                                    .tlsKey = certs.path(c.serverCert + ".key"),
                                    .clientCa = c.clientCertNeeded ? certs.path("ca1.pem") : ""});
    sdk::MqttOptions o;
    o.host = "127.0.0.1";
    o.port = broker.tlsPort();
    o.clientId = "tls-client";
    o.username = "";
    o.connectTimeoutSec = 5;
    o.tls = true;
    o.caFile = c.ca.empty() ? "" : certs.path(c.ca + ".pem");
    if (!c.clientCert.empty()) {
      o.certFile = certs.path(c.clientCert + ".pem");
      o.keyFile = certs.path(c.clientCert + ".key");
    }
    o.serverName = c.serverName;
    auto r = sdk::MqttClient::connect(o, {});
    if (!c.want.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.text().find(c.want), std::string::npos) << r.err.text();
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text() << "\n" << broker.transcript();
    // Data through TLS arrives whole, at QoS 1 too.
    sdtest::MqttCollector sub(broker.port(), {"data/#"});
    EXPECT_FALSE(r.value->publish("data/tls", std::string(100000, 'x')));
    sdk::PublishBatch b;
    b.reset(1);
    for (int i = 0; i < 300; ++i) {
      b.begin("data/tls").append(std::to_string(i));
      ASSERT_FALSE(b.end());
    }
    sdk::Error err;
    EXPECT_EQ(r.value->publishBatch(b, err), 300u) << err.text();
    EXPECT_EQ(sub.waitFor(301, 10s).size(), 301u);
    r.value->disconnect(250);
  }
}

// A TLS 1.3 broker that refuses the client's certificate does so after the
// client's handshake is done: it alerts and closes with the client's last
// handshake record unread, so its system resets the connection. The first
// write after the reset fails; the refusal still names the alert waiting
// in the socket, not the reset.
TEST(MqttTls, AlertBehindAResetIsTheReason) {
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  struct Refusal {
    const char* name;
    std::string clientCert;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {"no client certificate", "", "tls: tlsv13 alert certificate required"},
      {"one of another CA", "stranger", "tls: tlsv1 alert unknown ca"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    sdtest::MosquittoBroker broker({.tlsCert = certs.path("server.pem"),
                                    .tlsKey = certs.path("server.key"),
                                    .clientCa = certs.path("ca1.pem")});
    const auto deadline = sdk::mqtt::Clock::now() + 10s;
    sdk::os::TcpDialed d = sdk::os::dialTcp("127.0.0.1", broker.tlsPort(), deadline);
    ASSERT_NE(d.socket, sdk::os::kNoSocket) << d.why;
    sdk::mqtt::Channel ch;
    ch.attach(d.socket);
    sdk::mqtt::TlsOptions o;
    o.on = true;
    o.caFile = certs.path("ca1.pem");
    if (!c.clientCert.empty()) {
      o.certFile = certs.path(c.clientCert + ".pem");
      o.keyFile = certs.path(c.clientCert + ".key");
    }
    ASSERT_FALSE(ch.startTls(o, "127.0.0.1", deadline));
    // The reset has arrived once the socket shows a hang-up.
    pollfd p{d.socket, 0, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_NE(p.revents & (POLLHUP | POLLERR), 0);
    sdk::mqtt::Channel::Io io = ch.send("x", 1);
    ASSERT_LT(io.n, 0);
    EXPECT_EQ(io.waitFor, 0);
    EXPECT_EQ(io.why, c.want);
  }
}

// The same table through the driver executable (the Windows build too,
// under wine): TLS settings from the environment, files named relative to
// its working folder. A refusal ends the start with status 2 and a panic
// line naming the reason; a connection carries the station's points.
TEST(MqttTlsDriver, ChainNameAndClientCertificates) {
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  sdtest::E2eRig rig;
  certs.copyTo(rig.dir() / "tls");
  rig.addDefaultDevice();
  rig.startPlatform();
  for (const Case& c : tlsCases()) {
    SCOPED_TRACE(c.name);
    sdtest::MosquittoBroker broker({.tlsCert = certs.path(c.serverCert + ".pem"),
                                    .tlsKey = certs.path(c.serverCert + ".key"),
                                    .clientCa = c.clientCertNeeded ? certs.path("ca1.pem") : ""});
    sdtest::MqttCollector sub(broker.port(), {"data/#"});
    sdtest::DriverSettings s;
    s.mqttPort = broker.tlsPort();
    s.env["MQTT.TLS"] = "on";
    if (!c.ca.empty()) s.env["MQTT.CAFILE"] = "tls/" + c.ca + ".pem";
    if (!c.clientCert.empty()) {
      s.env["MQTT.CERTFILE"] = "tls/" + c.clientCert + ".pem";
      s.env["MQTT.KEYFILE"] = "tls/" + c.clientCert + ".key";
    }
    if (!c.serverName.empty()) s.env["MQTT.SERVERNAME"] = c.serverName;
    sdtest::Process& p = rig.startDriver(s);
    if (!c.want.empty()) {
      ASSERT_EQ(p.waitExit(60s), 2) << p.transcript();
      EXPECT_TRUE(p.waitForLine(
          sdtest::Stream::Out,
          [&](std::string_view l) {
            return l.find("level=panic") != std::string_view::npos &&
                   l.find(c.want) != std::string_view::npos;
          },
          5s))
          << p.transcript();
      continue;
    }
    EXPECT_TRUE(sub.waitForCount("data/u1", 1, 60s)) << p.transcript() << broker.transcript();
    p.signal(SIGINT);
    EXPECT_EQ(p.waitExit(30s), 0) << p.transcript();
  }
}

TEST(MqttTls, AClientCertificateNeedsItsKey) {
  sdk::MqttOptions o;
  o.host = "127.0.0.1";
  o.port = 1;  // never dialed: the settings are refused first
  o.tls = true;
  o.certFile = "/nonexistent/client.pem";
  auto r = sdk::MqttClient::connect(o, {});
  ASSERT_TRUE(r.err);
}

}  // namespace
