// The MQTT client and the publishing paths against a real mosquitto.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/mqtt/mqtt_client.h"
#include "sdk/publish/platform_log.h"
#include "sdk/publish/publish.h"
#include "support/brokers.h"
#include "support/lost_calls.h"
#include "support/mqtt_collector.h"
#include "support/socks_relay.h"

namespace {

using namespace std::chrono_literals;
using sdk::Value;

// An empty user name makes the client send no credentials, which suits a broker that takes
// anonymous logins. Two clients on one broker at the same time need different ids, because an MQTT
// broker closes the older connection when the same id connects again.
sdk::MqttOptions optionsFor(int port, std::string clientId = "sdtest-client") {
  sdk::MqttOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.clientId = std::move(clientId);
  o.username = "";
  return o;
}

// Keep-alive at 5 s and a 1 s ping time-out
// checked every 200 ms, so that a silent broker is noticed quickly.
sdk::MqttOptions fastPingOptions(int port, std::string clientId = "sdtest-client") {
  sdk::MqttOptions o = optionsFor(port, std::move(clientId));
  // On an idle connection the ping goes out after about 5 s, and the silence is noticed about 1 s
  // later, give or take one 200 ms check. The tests that pause the broker therefore see the loss
  // after some 6 s, well inside their waits of 10 to 20 s.
  o.keepAliveSec = 5;
  o.pingTimeoutSec = 1;
  o.checkIntervalMs = 200;
  return o;
}

// A failed connect is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a
// function that returns a value. Each caller therefore has to assert the returned pointer before
// using it. The tests declare their LostCalls before the client, so that it is destroyed after the
// client whose handler refers to it.
std::unique_ptr<sdk::MqttClient> mustConnect(const sdk::MqttOptions& o,
                                             sdtest::LostCalls* lost = nullptr) {
  auto r = sdk::MqttClient::connect(o, lost ? lost->handler() : sdk::MqttClient::LostHandler{});
  EXPECT_FALSE(r.err) << r.err.text();
  return std::move(r.value);
}

sdk::Point samplePoint(const std::string& uid) {
  sdk::Value tag = Value::makeMap({{"id", Value::makeString("t1")}});
  // 0.1 has no exact float32 form. Widened to double for the JSON it reads 0.10000000149011612,
  // which is the number the payload check expects.
  return sdk::Point{uid, "m7", "42", {{tag, Value::makeFloat32(0.1f)}}, 1600000000000};
}

TEST(Mqtt, PointsAndLogMessagesArriveWithTheirBytes) {
  sdtest::MosquittoBroker broker;
  // The subscription has to exist before anything is published, as a broker passes a message that
  // is not retained only to those subscribed at that moment.
  sdtest::MqttCollector sub(broker.port(), {"#"});
  auto client = mustConnect(optionsFor(broker.port()));
  ASSERT_TRUE(client);
  // The result converts to true when it holds an error, so ASSERT_FALSE means that the point was
  // accepted.
  ASSERT_FALSE(sdk::writePoints(samplePoint("dev<1"), "mqtt", client.get(), nullptr));
  sdk::logMessage(client.get(), "error", "dev<1", Value::makeString("link failed"));
  sdk::logMessage(client.get(), "warn", "dev<1", Value::makeString("refused"));
  // A topic the protocol refuses costs only its own message.
  EXPECT_TRUE(sdk::writePoints(samplePoint("dev+1"), "mqtt", client.get(), nullptr));
  EXPECT_TRUE(client->isConnected());

  auto msgs = sub.waitFor(3, 10s);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].topic, "data/dev<1");
  EXPECT_EQ(msgs[0].payload,
            "{\"uid\":\"dev\\u003c1\",\"modelId\":\"m7\",\"nodeId\":\"42\","
            "\"fields\":{\"t1\":0.10000000149011612},\"time\":1600000000000}");
  // The log time comes from the clock, so only its form can be checked, not its value.
  const std::string time = "\"time\":\"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\"";
  EXPECT_EQ(msgs[1].topic, "logs/error/dev<1");
  // The four backslashes before u003c become two in the string, which the regex reads as one
  // literal backslash: the payload must hold the escape and not a plain "<".
  EXPECT_TRUE(std::regex_match(msgs[1].payload, std::regex("\\{\"message\":\"link failed\"," +
                                                           time + ",\"uid\":\"dev\\\\u003c1\"\\}")))
      << msgs[1].payload;
  EXPECT_EQ(msgs[2].topic, "logs/warn/dev<1");
  client->disconnect(250);
}

TEST(Mqtt, ConnectPacketCarriesTheSettings) {
  sdtest::MosquittoBroker broker;
  auto client = mustConnect(optionsFor(broker.port(), "svc-1234"));
  ASSERT_TRUE(client);
  // mosquitto logs: client id, protocol p2 (3.1.1), clean flag c1, keep-alive
  // k60, and u'name' only when a user name was sent.
  auto line = broker.waitForLog(" as svc-1234 ", 10s);
  ASSERT_TRUE(line) << broker.transcript();
  // The bracket straight after k60 also shows that no user name was sent, as u'name' would stand
  // before it. The 60 s are the client's default keep-alive, which optionsFor leaves alone.
  EXPECT_NE(line->find("(p2, c1, k60)"), std::string::npos) << *line;
  client->disconnect(250);
}

TEST(Mqtt, CredentialsAgainstABrokerThatRequiresThem) {
  sdtest::MosquittoBroker broker({.requireAuth = true});
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"right user and password", broker.options().user, broker.options().password, true},
      {"empty user name sends no credentials", "", broker.options().password, false},
      {"wrong password", broker.options().user, "nope", false},
      {"user without password", broker.options().user, "", false},
  };
  for (const Case& c : cases) {
    // The index of the case gives each login its own id, auth-0 to auth-3. This works only while c
    // is a reference into cases; for a copy the pointer difference would be meaningless.
    sdk::MqttOptions o =
        optionsFor(broker.port(), std::string("auth-") + std::to_string(&c - &cases[0]));
    o.username = c.user;
    o.password = c.password;
    auto r = sdk::MqttClient::connect(o, {});
    EXPECT_EQ(!r.err, c.accepted) << c.name << ": " << r.err.text();
    if (!c.accepted) {
      EXPECT_NE(r.err.text().find("Connection Refused"), std::string::npos) << r.err.text();
      EXPECT_EQ(r.err.code(), sdk::ErrorCode::Refused) << r.err.text();
      // An error text may end up in a log, so it must not quote the password. The case with the
      // empty user name is the refused one whose options hold this password.
      EXPECT_EQ(r.err.text().find(broker.options().password), std::string::npos);
    }
    if (r.value) r.value->disconnect(250);
  }
}

TEST(Mqtt, UnreachableBrokerGivesAnError) {
  // Nothing listens on this port, so the kernel refuses the connection at once and no time-out is
  // involved.
  int port = sdtest::freeLoopbackPort();
  auto r = sdk::MqttClient::connect(optionsFor(port), {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(Mqtt, BadSettingsGiveAnError) {
  // 70000 matters because it does not fit 16 bits: cut down without a range check it would become
  // 4464, and the client would dial a wrong but valid port.
  for (std::int64_t port : {0, -1, 70000}) {
    auto r = sdk::MqttClient::connect(optionsFor(static_cast<int>(port)), {});
    EXPECT_TRUE(r.err) << port;
  }
  sdk::MqttOptions o = optionsFor(1883);
  // The port is valid here, which leaves the host as the only possible cause. The name contains
  // spaces and ends in .invalid, a domain reserved never to resolve.
  o.host = "no such host.invalid";
  EXPECT_TRUE(sdk::MqttClient::connect(o, {}).err);
}

// A listener whose accept queue is full: SYNs go unanswered, as from a host
// that does not answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back
    // into the same struct, which the fillers use as their target.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // On Linux a backlog of 0 still lets one connection wait in the queue, so a single filler
    // takes that place and the second makes sure that it is full.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because a connect that gets no answer would otherwise hang the constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Environment variables set for one test and restored after it.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  // Runs as well when a failed ASSERT leaves the test early, so later tests in the process see the
  // old environment.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    // Only the first call for a name stores its value. ALL_PROXY and NO_PROXY are changed more
    // than once in one test, and a later call would save the test's own value as the original.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    // nullopt stands for a variable that was not set, which the destructor has to tell apart from
    // one set to an empty string. The text is copied because a later setenv can invalidate the
    // pointer.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The machine's own name, when it resolves to a loopback address: a broker
// host that the proxy rules do not count as the local machine.
std::optional<std::string> loopbackHostName() {
  char name[256] = {};
  // One byte less than the buffer keeps the last zero in place, so the name is terminated even
  // when it is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0) return std::nullopt;
  auto* a = reinterpret_cast<sockaddr_in*>(list->ai_addr);
  bool loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(list);
  if (!loopback || std::string(name) == "localhost") return std::nullopt;
  return std::string(name);
}

// The three blocks share one relay whose connection count only grows. The first block brings it to
// 1, and the later ones prove a direct connection by finding it still at 1, so their order
// matters.
TEST(Mqtt, AllProxyCarriesTheConnectionUnlessExempt) {
  std::optional<std::string> host = loopbackHostName();
  if (!host) GTEST_SKIP() << "the host name does not resolve to a loopback address";
  sdtest::MosquittoBroker broker;
  sdtest::SocksRelay relay;
  ScopedEnv env;
  env.set("ALL_PROXY", "socks5://127.0.0.1:" + std::to_string(relay.port()));
  // The lower-case spellings are cleared too, or a value from the machine running the test could
  // decide the outcome.
  env.unset("all_proxy");
  env.unset("NO_PROXY");
  env.unset("no_proxy");
  sdk::MqttOptions o = optionsFor(broker.port(), "proxied");
  o.host = *host;
  {
    SCOPED_TRACE("through the proxy");
    sdtest::MqttCollector sub(broker.port(), {"data/#"});
    auto client = mustConnect(o);
    ASSERT_TRUE(client);
    EXPECT_EQ(relay.connections(), 1);
    // The relay is given the host by name, not as an address the client has already resolved.
    EXPECT_EQ(relay.destinations().at(0), *host + ":" + std::to_string(broker.port()));
    EXPECT_FALSE(client->publish("data/proxied", "x"));
    EXPECT_EQ(sub.waitFor(1, 10s).size(), 1u);
    client->disconnect(250);
  }
  {
    SCOPED_TRACE("exempt by NO_PROXY, and the local machine by its address");
    // The blank after the comma is deliberate: the entry has to match although it does not follow
    // the comma directly.
    env.set("NO_PROXY", "example.org, " + *host);
    auto exempt = mustConnect(o);
    ASSERT_TRUE(exempt);
    exempt->disconnect(250);
    env.unset("NO_PROXY");
    auto local = mustConnect(optionsFor(broker.port(), "local"));
    ASSERT_TRUE(local);
    local->disconnect(250);
    EXPECT_EQ(relay.connections(), 1);
  }
  {
    SCOPED_TRACE("not a SOCKS5 proxy: direct");
    // The address is still that of the relay, so a client that ignored the scheme would show up in
    // the count.
    env.set("ALL_PROXY", "http://127.0.0.1:" + std::to_string(relay.port()));
    auto direct = mustConnect(o);
    ASSERT_TRUE(direct);
    direct->disconnect(250);
    EXPECT_EQ(relay.connections(), 1);
  }
}

TEST(Mqtt, TcpConnectIsBounded) {
  SilentListener silent;
  sdk::MqttOptions o = optionsFor(silent.port());
  // Left to itself, Linux goes on repeating the SYN for about two minutes before connect fails.
  o.connectTimeoutSec = 1;
  auto r = sdk::MqttClient::connect(o, {});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("i/o timeout"), std::string::npos) << r.err.text();
  EXPECT_EQ(r.err.code(), sdk::ErrorCode::Timeout) << r.err.text();
}

TEST(Mqtt, KillingTheBrokerCallsTheLostHandlerOnce) {
  sdtest::MosquittoBroker broker;
  sdtest::LostCalls lost;
  auto client = mustConnect(optionsFor(broker.port()), &lost);
  ASSERT_TRUE(client);
  broker.kill();
  auto texts = lost.waitFor(1, 10s);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_FALSE(texts[0].empty());
  EXPECT_FALSE(client->isConnected());
  // While the connection counts as being re-established, a QoS 0 publish is
  // reported done without being sent.
  EXPECT_FALSE(client->publish("data/x", "{}"));
  client->disconnect(250);
  // A wait of 0 ms returns what has been recorded so far: still one call, so the disconnect of a
  // lost client did not report a second loss.
  EXPECT_EQ(lost.waitFor(2, 0ms).size(), 1u);
}

TEST(Mqtt, UnansweredPingLosesTheConnection) {
  sdtest::MosquittoBroker broker;
  sdtest::LostCalls lost;
  sdk::MqttOptions o = fastPingOptions(broker.port());
  auto client = mustConnect(o, &lost);
  ASSERT_TRUE(client);
  broker.pause();
  auto texts = lost.waitFor(1, 20s);
  // Resumed before the assertions, since a failed ASSERT returns at once and would leave the
  // broker paused.
  broker.resume();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "pingresp not received, disconnecting");
  client->disconnect(250);
}

// A broker that stops reading fills the socket; the publisher stuck behind
// it is let go as by an unanswered PINGREQ, never left hanging.
TEST(Mqtt, PublisherStuckBehindAStoppedBrokerIsLetGo) {
  sdtest::MosquittoBroker broker;
  sdtest::LostCalls lost;
  sdk::MqttOptions o = fastPingOptions(broker.port());
  auto client = mustConnect(o, &lost);
  ASSERT_TRUE(client);
  broker.pause();
  const std::string big(1 << 20, 'x');
  sdk::Error err;
  // A QoS 0 publish waits for no acknowledgement, so the first ones succeed while the buffers
  // fill, and a later one blocks until the ping time-out ends it with an error. The cap of 200 MiB
  // keeps the loop finite.
  for (int i = 0; i < 200 && !err; ++i) err = client->publish("data/big", big);
  broker.resume();
  EXPECT_EQ(err.text(), "pingresp not received, disconnecting");
  auto texts = lost.waitFor(1, 10s);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "pingresp not received, disconnecting");
  client->disconnect(250);
}

TEST(Mqtt, DisconnectLetsABlockedPublisherGo) {
  sdtest::MosquittoBroker broker;
  sdtest::LostCalls lost;
  // The default keep-alive of 60 s is longer than the waits in this test, so the ping time-out is
  // not what frees the publisher.
  auto client = mustConnect(optionsFor(broker.port(), "blocked"), &lost);
  ASSERT_TRUE(client);
  broker.pause();
  // Guards done and last while the publisher runs.
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  sdk::Error last;
  std::thread publisher([&] {
    const std::string big(1 << 20, 'x');
    for (;;) {
      sdk::Error e = client->publish("data/big", big);
      std::lock_guard lk(mu);
      ++done;
      cv.notify_all();
      if (e) {
        last = e;
        return;
      }
    }
  });
  {
    std::unique_lock lk(mu);
    // Two finished publishes show that the publisher is at work before the disconnect starts.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return done >= 2; }));
  }
  // Runs in a thread of its own so that the time it takes to return can be bounded.
  auto stopped = std::async(std::launch::async, [&] { client->disconnect(250); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // The broker is still paused here, so it must be the disconnect that releases the publisher, not
  // a broker that reads again. The join also makes it valid to read last without the lock.
  publisher.join();
  broker.resume();
  EXPECT_EQ(last.text(), "Not Connected");
  EXPECT_TRUE(lost.waitFor(1, 0ms).empty());
}

TEST(Mqtt, AnsweredPingsKeepTheConnection) {
  // The broker's debug log is needed for the PINGRESP line awaited below.
  sdtest::MosquittoBroker broker({.debugLog = true});
  sdtest::LostCalls lost;
  // The later wait of 1500 ms is chosen to outlast the 1 s ping time-out plus one 200 ms check.
  sdk::MqttOptions o = fastPingOptions(broker.port(), "pinger");
  auto client = mustConnect(o, &lost);
  ASSERT_TRUE(client);
  ASSERT_TRUE(broker.waitForLog("Sending PINGRESP to pinger", 10s)) << broker.transcript();
  // The PINGRESP is read; a publish still goes through afterwards.
  sdtest::MqttCollector sub(broker.port(), {"data/#"});
  EXPECT_FALSE(client->publish("data/after-ping", "x"));
  EXPECT_EQ(sub.waitFor(1, 10s).size(), 1u);
  // An unread PINGRESP would lose the connection one ping time-out after
  // the PINGREQ.
  EXPECT_TRUE(lost.waitFor(1, 1500ms).empty());
  EXPECT_TRUE(client->isConnected());
  client->disconnect(250);
}

TEST(Mqtt, DisconnectEndsPublishingWithoutTheHandler) {
  sdtest::MosquittoBroker broker;
  sdtest::LostCalls lost;
  auto client = mustConnect(optionsFor(broker.port(), "leaver"), &lost);
  ASSERT_TRUE(client);
  client->disconnect(250);
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(client->publish("data/x", "{}").text(), "Not Connected");
  EXPECT_EQ(client->publish("data/x", "{}").code(), sdk::ErrorCode::NotConnected);
  // writePoints hands the client's error up with its text unchanged.
  EXPECT_EQ(sdk::writePoints(samplePoint("d"), "mqtt", client.get(), nullptr).text(),
            "Not Connected");
  // There is no result to check: a log message on a closed client just has to be harmless.
  sdk::logMessage(client.get(), "error", "d", Value::makeString("ignored"));
  // mosquitto writes this line when it gets a DISCONNECT packet; a socket that merely closes is
  // logged in other words.
  ASSERT_TRUE(broker.waitForLog("leaver disconnected", 10s)) << broker.transcript();
  EXPECT_TRUE(lost.waitFor(1, 0ms).empty());
}

TEST(Mqtt, ConcurrentPublishersLoseNothing) {
  sdtest::MosquittoBroker broker;
  sdtest::MqttCollector sub(broker.port(), {"data/#"});
  auto client = mustConnect(optionsFor(broker.port()));
  ASSERT_TRUE(client);
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads already run; the rest
    // is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (sdk::writePoints(samplePoint("dev" + std::to_string(t)), "mqtt", client.get(),
                             nullptr)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 500 points each make 2,000 messages. QoS 0 repeats nothing, so a packet garbled
  // by interleaved writes would leave the count short.
  EXPECT_EQ(sub.waitFor(kThreads * kEach, 20s).size(), static_cast<std::size_t>(kThreads * kEach));
  client->disconnect(250);
}

}  // namespace
