// A TLS connection to the AMQP broker whose broker stops taking data: the
// writes go through rabbitmq-c, which gives them no deadline, so the system
// must drop the connection (30 s unacknowledged) and the publish must fail
// rather than hold its sender for ever.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sdk/amqp/amqp_client.h"
#include "support/brokers.h"
#include "support/certificates.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AmqpTlsStall, APublishToAStoppedBrokerFailsWithinItsBound) {
  sdtest::Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  sdtest::RabbitOptions o;
  o.tlsCert = certs.path("server.pem");
  o.tlsKey = certs.path("server.key");
  o.tlsCa = certs.path("ca1.pem");
  sdtest::RabbitBroker rabbit(o);
  if (!rabbit.ok()) GTEST_SKIP() << rabbit.error();
  sdk::AmqpTls tls;
  tls.on = true;
  tls.caFile = certs.path("ca1.pem");
  auto c = sdk::AmqpConnection::dial("amqp://" + rabbit.user() + ":" + rabbit.password() +
                                         "@127.0.0.1:" + std::to_string(rabbit.tlsPort()) + "/",
                                     {}, tls);
  ASSERT_FALSE(c.err) << c.err.text();
  ASSERT_FALSE(c.value->publish("data", "data.x", "before"));
  rabbit.pause();
  const std::string body(1 << 20, 'x');
  const auto start = Clock::now();
  sdk::Error err;
  // Fills the socket buffers on both sides; then a write waits.
  for (int i = 0; i < 200 && !err; ++i) err = c.value->publish("data", "data.x", body);
  const auto took = Clock::now() - start;
  rabbit.resume();
  ASSERT_TRUE(err) << "200 MiB taken by a stopped broker";
  EXPECT_LT(took, 90s) << err.text();
  EXPECT_TRUE(c.value->isClosed());
}

}  // namespace
