// TLS to the AMQP broker against a RabbitMQ node with a TLS listener and
// certificates the test makes: the chain and the name are always verified,
// and each refusal names its reason.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sdk/amqp/amqp_client.h"
#include "support/brokers.h"
#include "support/certificates.h"
#include "support/e2e_rig.h"

namespace {

using namespace std::chrono_literals;

class AmqpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = std::make_unique<sdtest::Certificates>();
    if (!certs->ok()) return;
    sdtest::RabbitOptions o;
    o.tlsCert = certs->path("server.pem");
    o.tlsKey = certs->path("server.key");
    o.tlsCa = certs->path("ca1.pem");
    rabbit = std::make_unique<sdtest::RabbitBroker>(o);
  }
  static void TearDownTestSuite() {
    rabbit.reset();
    certs.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(certs->ok()) << certs->error();
    if (!rabbit->ok()) GTEST_SKIP() << rabbit->error();
  }

  // The broker's URL with the TLS port.
  static std::string tlsUrl() {
    return "amqp://" + rabbit->user() + ":" + rabbit->password() +
           "@127.0.0.1:" + std::to_string(rabbit->tlsPort()) + "/";
  }

  static std::unique_ptr<sdtest::Certificates> certs;
  static std::unique_ptr<sdtest::RabbitBroker> rabbit;
};

std::unique_ptr<sdtest::Certificates> AmqpTls::certs;
std::unique_ptr<sdtest::RabbitBroker> AmqpTls::rabbit;

TEST_F(AmqpTls, ChainAndNameAreVerified) {
  struct Case {
    const char* name;
    std::string ca;          // a CA file, or "" for the system's store
    std::string serverName;  // the name verified, or "" for the host
    std::string want;        // "" to connect, else part of the refusal
  } cases[] = {
      // The broker sends its CA with its certificate: a CA that none of
      // the trusted ones vouches for.
      {"a good chain", "ca1", "", ""},
      {"a good chain, verified by name", "ca1", "localhost", ""},
      {"an unknown CA", "ca2", "",
       "tls: certificate verify failed: self-signed certificate in certificate chain"},
      {"the system's store does not know the test CA", "", "",
       "tls: certificate verify failed: self-signed certificate in certificate chain"},
      {"a wrong name", "ca1", "broker.example.org",
       "tls: certificate verify failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::AmqpTls tls;
    tls.on = true;
    tls.caFile = c.ca.empty() ? "" : certs->path(c.ca + ".pem");
    tls.serverName = c.serverName;
    auto r = sdk::AmqpConnection::dial(tlsUrl(), {}, tls);
    if (!c.want.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.text().find(c.want), std::string::npos) << r.err.text();
      EXPECT_EQ(r.err.text().find(rabbit->password()), std::string::npos) << r.err.text();
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    // Points through TLS reach a consumer whole.
    sdtest::AmqpConsumer consumer(*rabbit, "data.tls");
    const std::string body(200000, 'x');
    EXPECT_FALSE(r.value->publish("data", "data.tls", body));
    std::optional<sdtest::AmqpDelivery> d = consumer.next(10s);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->body, body);
    // A batch arrives in its order.
    std::vector<std::string> bodies;
    std::vector<sdk::AmqpMessage> batch;
    bodies.reserve(50);
    batch.reserve(50);
    for (int i = 0; i < 50; ++i) bodies.push_back("m" + std::to_string(i));
    for (const std::string& b : bodies) batch.push_back({"data.tls", b});
    sdk::Error err;
    EXPECT_EQ(r.value->publishAll("data", batch, err), batch.size()) << err.text();
    for (const std::string& b : bodies) {
      std::optional<sdtest::AmqpDelivery> m = consumer.next(10s);
      ASSERT_TRUE(m.has_value()) << b;
      EXPECT_EQ(m->body, b);
      EXPECT_EQ(m->contentType, "text/plain");
      EXPECT_EQ(m->deliveryMode, 1);
    }
    EXPECT_FALSE(r.value->close());
  }
}

TEST_F(AmqpTls, PlainToTheTlsPortAndTlsToThePlainPortFail) {
  sdk::AmqpTls tls;
  tls.on = true;
  tls.caFile = certs->path("ca1.pem");
  auto tlsToPlain = sdk::AmqpConnection::dial(rabbit->url(), {}, tls);
  ASSERT_TRUE(tlsToPlain.err);
  EXPECT_EQ(tlsToPlain.err.text().rfind("tls: ", 0), 0u) << tlsToPlain.err.text();
  auto plainToTls = sdk::AmqpConnection::dial(tlsUrl(), {}, {});
  EXPECT_TRUE(plainToTls.err);
}

TEST_F(AmqpTls, SettingsAreCheckedBeforeDialing) {
  struct Case {
    const char* name;
    std::string caFile, certFile, keyFile;
    std::string want;
  } cases[] = {
      {"a certificate without its key", certs->path("ca1.pem"), certs->path("client.pem"), "",
       "tls: a client certificate needs both rabbit.certFile and rabbit.keyFile"},
      {"a CA file that is not there", certs->path("nothing.pem"), "", "",
       "tls: CA file " + certs->path("nothing.pem") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::AmqpTls tls;
    tls.on = true;
    tls.caFile = c.caFile;
    tls.certFile = c.certFile;
    tls.keyFile = c.keyFile;
    // Port 1: nothing listens; the settings are refused first.
    auto r = sdk::AmqpConnection::dial("amqp://u:p@127.0.0.1:1/", {}, tls);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text().rfind(c.want, 0), 0u) << r.err.text();
  }
}

// The driver itself: points reach the node over TLS, with the password
// from a file; a broker whose chain the driver does not trust ends the start
// (status 2) with the reason, and no password in any line.
TEST_F(AmqpTls, TheDriverPublishesOverTlsAndAnUntrustedBrokerEndsTheStart) {
  auto ini = [](const std::string& ca) {
    return "[data]\naction = rabbit\n[rabbit]\nhost = 127.0.0.1\nport = " +
           std::to_string(rabbit->tlsPort()) + "\nusername = " + rabbit->user() +
           "\npasswordFile = rabbit-password\ntls = on\ncaFile = " + certs->path(ca + ".pem") +
           "\n";
  };
  sdtest::E2eRig rig;
  std::ofstream(rig.dir() / "rabbit-password") << rabbit->password() << "\n";
  int port = rig.addStation().port();
  rig.writeDevices(sdtest::devicesJson(
      {{.id = "d1", .uid = "u1", .port = port, .tags = {{"t1", 1}}, .channels = 1}}));
  sdtest::AmqpConsumer consumer(*rabbit, "data.#");
  rig.startPlatform();
  sdtest::DriverSettings s;
  s.extraIni = ini("ca1");
  rig.startDriver(s);
  for (int i = 0; i < 8; ++i) {
    auto d = consumer.next(20s);
    ASSERT_TRUE(d) << "delivery " << i << "\n" << rig.transcript();
    EXPECT_EQ(d->routingKey, "data.u1");
  }
  rig.driver().signal(SIGINT);
  ASSERT_EQ(rig.driver().waitExit(10s), 0) << rig.transcript();
  EXPECT_EQ(rig.driver().transcript().find(rabbit->password()), std::string::npos);

  sdtest::E2eRig again;
  std::ofstream(again.dir() / "rabbit-password") << rabbit->password() << "\n";
  again.writeDevices(R"([{"id":"m1","devices":[]}])");
  again.startPlatform();
  s.extraIni = ini("ca2");
  again.startDriver(s);
  ASSERT_EQ(again.driver().waitExit(40s), 2) << again.transcript();
  EXPECT_TRUE(again.driver().waitForLine(
      sdtest::Stream::Out, sdtest::contains("level=panic msg=\"tls: certificate verify failed: "),
      5s))
      << again.driver().transcript();
  EXPECT_EQ(again.driver().transcript().find(rabbit->password()), std::string::npos);
}

}  // namespace
