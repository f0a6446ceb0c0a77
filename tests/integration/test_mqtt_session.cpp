// The MQTT session against a scripted broker on loopback: what the client
// makes of acknowledgements that come out of order, never or for packets it
// never sent, and of bytes no broker may send; two batches in flight at
// once, settled each by its own acknowledgements.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/mqtt/mqtt_client.h"
#include "sdk/mqtt/mqtt_packet.h"
#include "support/lost_calls.h"

namespace {

using namespace std::chrono_literals;

// One packet a client sent: its first byte and its body.
struct ClientPacket {
  unsigned char first = 0;
  std::string body;
  std::uint16_t publishId() const {
    const auto tlen = static_cast<std::size_t>((static_cast<unsigned char>(body[0]) << 8) |
                                               static_cast<unsigned char>(body[1]));
    return static_cast<std::uint16_t>((static_cast<unsigned char>(body[2 + tlen]) << 8) |
                                      static_cast<unsigned char>(body[3 + tlen]));
  }
};

// A broker of one connection that runs `script` on it once the CONNACK is
// sent; the connection closes when the script returns.
class ScriptedBroker {
 public:
  using Script = std::function<void(ScriptedBroker&)>;

  explicit ScriptedBroker(Script script, bool connack = true) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, connack, script = std::move(script)] {
      conn_ = ::accept(listen_, nullptr, nullptr);
      timeval tv{10, 0};
      ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ClientPacket connect;
      if (read(connect) && (connect.first >> 4) == 1) {
        if (connack) send(std::string("\x20\x02\x00\x00", 4));
        script(*this);
      }
      ::close(conn_);
    });
  }
  ~ScriptedBroker() {
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

  // The next packet of the client, false when none comes within 10 s.
  bool read(ClientPacket& p) {
    unsigned char b = 0;
    if (::recv(conn_, &b, 1, MSG_WAITALL) != 1) return false;
    p.first = b;
    std::size_t len = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (::recv(conn_, &b, 1, MSG_WAITALL) != 1) return false;
      len |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    p.body.assign(len, '\0');
    return len == 0 || ::recv(conn_, p.body.data(), len, MSG_WAITALL) == static_cast<long>(len);
  }
  void send(const std::string& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void puback(std::uint16_t id) {
    std::string b;
    sdk::mqtt::appendPuback(b, id);
    send(b);
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

sdk::MqttOptions qos1Options(int port) {
  sdk::MqttOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.clientId = "scripted";
  o.qos = 1;
  return o;
}

void fill(sdk::PublishBatch& b, int n) {
  b.reset(1);
  for (int i = 0; i < n; ++i) {
    b.begin("data/d" + std::to_string(i)).append("{}");
    ASSERT_FALSE(b.end());
  }
}

// A broker that acknowledges the first `total` PUBLISH packets three at a
// time (the rest at the end), noting the most that waited at once, then
// reads the DISCONNECT.
void ackInThrees(ScriptedBroker& b, std::size_t total, std::size_t& mostUnacked) {
  std::vector<std::uint16_t> pending;
  for (std::size_t seen = 0; seen < total;) {
    ClientPacket p;
    if (!b.read(p)) return;
    if ((p.first >> 4) != 3) continue;
    ++seen;
    pending.push_back(p.publishId());
    mostUnacked = std::max(mostUnacked, pending.size());
    if (pending.size() == 3 || seen == total) {
      for (std::uint16_t id : pending) b.puback(id);
      pending.clear();
    }
  }
  ClientPacket disconnect;
  b.read(disconnect);
}

TEST(MqttSession, KnowsWhichPointsTheBrokerAcknowledgedBeforeALoss) {
  // Six QoS 1 PUBLISH: the broker acknowledges the 1st, 4th and 3rd (out of
  // order), once more the 1st, one id it never got, then hangs up.
  ScriptedBroker broker([](ScriptedBroker& b) {
    std::vector<std::uint16_t> ids;
    ClientPacket p;
    while (ids.size() < 6 && b.read(p)) {
      if ((p.first >> 4) == 3) ids.push_back(p.publishId());
    }
    if (ids.size() < 6) return;
    b.puback(ids[0]);
    b.puback(ids[3]);
    b.puback(ids[2]);
    b.puback(ids[0]);
    b.puback(0x7777);
  });
  sdtest::LostCalls lost;
  auto r = sdk::MqttClient::connect(qos1Options(broker.port()), lost.handler());
  ASSERT_FALSE(r.err) << r.err.text();
  sdk::PublishBatch batch;
  fill(batch, 6);
  sdk::Error err;
  EXPECT_EQ(r.value->publishBatch(batch, err), 3u);
  EXPECT_EQ(err.text(), "The connection was lost.");
  const bool want[] = {true, false, true, true, false, false};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(batch.done(i), want[i]) << i;
  EXPECT_EQ(lost.waitFor(1, 10s), std::vector<std::string>{"The connection was lost."});
  // After the loss a QoS 1 batch is refused, not reported done.
  fill(batch, 2);
  EXPECT_EQ(r.value->publishBatch(batch, err), 0u);
  EXPECT_EQ(err.text(), "The connection was lost.");
  r.value->disconnect(250);
}

TEST(MqttSession, TheWindowBoundsThePacketsInFlight) {
  // A window of 3: the broker sees at most 3 PUBLISH before it acknowledges
  // any, and every point is done once all are acknowledged.
  std::size_t mostUnacked = 0;
  ScriptedBroker broker([&](ScriptedBroker& b) { ackInThrees(b, 10, mostUnacked); });
  sdk::MqttOptions o = qos1Options(broker.port());
  o.maxInFlight = 3;
  auto r = sdk::MqttClient::connect(o, {});
  ASSERT_FALSE(r.err) << r.err.text();
  sdk::PublishBatch batch;
  fill(batch, 10);
  sdk::Error err;
  EXPECT_EQ(r.value->publishBatch(batch, err), 10u);
  EXPECT_FALSE(err) << err.text();
  r.value->disconnect(250);
  EXPECT_EQ(mostUnacked, 3u);
}

// Reads PUBLISH packets until `n` came (their ids in order); false when
// the client sent fewer.
bool readPublishes(ScriptedBroker& b, std::size_t n, std::vector<std::uint16_t>& ids) {
  ClientPacket p;
  while (ids.size() < n) {
    if (!b.read(p)) return false;
    if ((p.first >> 4) == 3) ids.push_back(p.publishId());
  }
  return true;
}

std::vector<bool> doneOf(const sdk::PublishBatch& b) {
  std::vector<bool> d;
  for (std::size_t i = 0; i < b.size(); ++i) d.push_back(b.done(i));
  return d;
}

// Two batches sent before the broker acknowledges any: the second goes
// while the first waits, and the PUBACKs, in any order across the two,
// settle each batch's own packets.
TEST(MqttSession, TwoBatchesInFlightAreSettledEachByItsOwnAcknowledgements) {
  ScriptedBroker broker([](ScriptedBroker& b) {
    std::vector<std::uint16_t> ids;
    if (!readPublishes(b, 7, ids)) return;
    for (int i : {0, 4, 1, 2, 5, 3, 6}) b.puback(ids[static_cast<std::size_t>(i)]);
    ClientPacket disconnect;
    b.read(disconnect);
  });
  auto r = sdk::MqttClient::connect(qos1Options(broker.port()), {});
  ASSERT_FALSE(r.err) << r.err.text();
  sdk::PublishBatch first, second;
  fill(first, 4);
  fill(second, 3);
  sdk::Error err;
  EXPECT_EQ(r.value->sendBatch(first, err), 4u);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(r.value->sendBatch(second, err), 3u);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(r.value->awaitBatch(first, err), 4u);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(r.value->awaitBatch(second, err), 3u);
  EXPECT_FALSE(err) << err.text();
  r.value->disconnect(250);
}

// A window of 3 shared by two batches: the second fills the room the
// first one's PUBACKs make, never more than 3 unacknowledged.
TEST(MqttSession, TheNextBatchFillsTheWindowAsTheLastIsAcknowledged) {
  std::size_t mostUnacked = 0;
  ScriptedBroker broker([&](ScriptedBroker& b) { ackInThrees(b, 5, mostUnacked); });
  sdk::MqttOptions o = qos1Options(broker.port());
  o.maxInFlight = 3;
  auto r = sdk::MqttClient::connect(o, {});
  ASSERT_FALSE(r.err) << r.err.text();
  sdk::PublishBatch first, second;
  fill(first, 2);
  fill(second, 3);
  sdk::Error err;
  EXPECT_EQ(r.value->sendBatch(first, err), 2u);
  EXPECT_EQ(r.value->sendBatch(second, err), 3u);
  EXPECT_EQ(r.value->awaitBatch(first, err), 2u);
  EXPECT_EQ(r.value->awaitBatch(second, err), 3u);
  EXPECT_FALSE(err) << err.text();
  r.value->disconnect(250);
  EXPECT_EQ(mostUnacked, 3u);
}

// Lost with two batches in flight: each knows which of its packets the
// broker acknowledged, the rest fail with the loss.
TEST(MqttSession, ALossWithTwoBatchesInFlightLeavesEachItsUnacknowledged) {
  ScriptedBroker broker([](ScriptedBroker& b) {
    std::vector<std::uint16_t> ids;
    if (!readPublishes(b, 6, ids)) return;
    for (int i : {0, 1, 3, 5}) b.puback(ids[static_cast<std::size_t>(i)]);
  });
  sdtest::LostCalls lost;
  auto r = sdk::MqttClient::connect(qos1Options(broker.port()), lost.handler());
  ASSERT_FALSE(r.err) << r.err.text();
  sdk::PublishBatch first, second;
  fill(first, 3);
  fill(second, 3);
  sdk::Error err;
  EXPECT_EQ(r.value->sendBatch(first, err), 3u);
  EXPECT_EQ(r.value->sendBatch(second, err), 3u);
  EXPECT_EQ(r.value->awaitBatch(first, err), 2u);
  EXPECT_EQ(err.text(), "The connection was lost.");
  EXPECT_EQ(doneOf(first), (std::vector<bool>{true, true, false}));
  err = {};
  EXPECT_EQ(r.value->awaitBatch(second, err), 2u);
  EXPECT_EQ(err.text(), "The connection was lost.");
  EXPECT_EQ(doneOf(second), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lost.waitFor(1, 10s), std::vector<std::string>{"The connection was lost."});
  r.value->disconnect(250);
}

TEST(MqttSession, BytesNoBrokerMaySendLoseTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string lost;  // part of the loss's text
  };
  const Case cases[] = {
      {"a CONNECT", std::string("\x10\x00", 2), "unexpected packet type 1"},
      {"a second CONNACK", std::string("\x20\x02\x00\x00", 4), "second CONNACK"},
      {"a runaway length", std::string("\x30\xff\xff\xff\xff\x01", 6), "over four bytes"},
  };
  for (const Case& c : cases) {
    ScriptedBroker broker([&](ScriptedBroker& b) {
      b.send(c.bytes);
      ClientPacket p;
      while (b.read(p)) {
      }
    });
    sdtest::LostCalls lost;
    auto r = sdk::MqttClient::connect(qos1Options(broker.port()), lost.handler());
    ASSERT_FALSE(r.err) << r.err.text();
    auto texts = lost.waitFor(1, 10s);
    ASSERT_EQ(texts.size(), 1u) << c.name;
    EXPECT_NE(texts[0].find(c.lost), std::string::npos) << c.name << ": " << texts[0];
    r.value->disconnect(250);
  }
}

TEST(MqttSession, TheConnackIsWaitedForWithinTheConnectLimit) {
  ScriptedBroker broker(
      [](ScriptedBroker& b) {
        ClientPacket p;
        b.read(p);  // until the client gives up and closes
      },
      false);
  sdk::MqttOptions o = qos1Options(broker.port());
  o.connectTimeoutSec = 1;
  auto r = sdk::MqttClient::connect(o, {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(),
            "mqtt: no CONNACK from 127.0.0.1:" + std::to_string(broker.port()) + " within 1 s");
}

TEST(MqttSession, ARefusedConnectNamesTheReason) {
  // A CONNACK with return code 5 after the CONNECT: no second attempt.
  int port = 0;
  std::thread t;
  {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 4);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([l] {
      int c = ::accept(l, nullptr, nullptr);
      char buf[256];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, "\x20\x02\x00\x05", 4, MSG_NOSIGNAL);
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
      ::close(l);
    });
  }
  auto r = sdk::MqttClient::connect(qos1Options(port), {});
  t.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Connection Refused: not authorised.");
}

}  // namespace
