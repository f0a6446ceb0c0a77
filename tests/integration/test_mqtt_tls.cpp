// TLS to the broker against mosquitto's TLS listener, with certificates the
// test makes with openssl: the chain and the name are always verified, and
// each refusal names its reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sdk/mqtt/mqtt_client.h"
#include "support/brokers.h"
#include "support/certificates.h"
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
  // "" to connect, else part of the refusal: one of several parts split by
  // '|', or "?" for any.
  std::string want;
};

TEST(MqttTls, ChainNameAndClientCertificates) {
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  const std::vector<Case> cases = {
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
      // TLS 1.3 refuses after the client's handshake is done: the alert may
      // be overtaken by the reset of a CONNECT the broker did not read.
      {"a client certificate required and missing", "server", true, "ca1", "", "",
       "tlsv13 alert certificate required|connection reset by peer"},
      // The broker may alert or reset: refused either way.
      {"a client certificate required and one of another CA", "server", true, "ca1", "stranger", "",
       "?"},
      {"a client certificate required and given", "server", true, "ca1", "client", "", ""},
  };
  for (const Case& c : cases) {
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
      bool named = c.want == "?";
      for (std::size_t at = 0; at <= c.want.size() && !named;) {
        const std::size_t bar = std::min(c.want.find('|', at), c.want.size());
        named = r.err.text().find(c.want.substr(at, bar - at)) != std::string::npos;
        at = bar + 1;
      }
      EXPECT_TRUE(named) << r.err.text();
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
