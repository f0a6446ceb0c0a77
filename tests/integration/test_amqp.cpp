// The AMQP connection and the "rabbit" data action against a real RabbitMQ
// node started for this program.

#include <gtest/gtest.h>

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/amqp/amqp_client.h"
#include "sdk/core/console.h"
#include "sdk/publish/publish.h"
#include "support/brokers.h"

namespace {

using namespace std::chrono_literals;
using sdk::Value;

// Builds a point with a single field, keyed by tag t1. The time is fixed so that a test can
// compare the whole JSON body byte for byte; only the uid, which also ends the routing key, and
// the value vary.
sdk::Point samplePoint(const std::string& uid, double v = 1.5) {
  sdk::Value tag = Value::makeMap({{"id", Value::makeString("t1")}});
  return sdk::Point{uid, "m7", "42", {{tag, Value::makeFloat64(v)}}, 1600000000000};
}

// Warning lines of the console, caught with a bounded wait.
class CaughtLines {
 public:
  // The sink is a plain function with a context pointer, so the lambda captures nothing and gets
  // this object back through ctx. The sink is shared by the whole process: keep one instance alive
  // at a time, and create it before the action whose warning is wanted. The threshold stays at
  // Warning afterwards.
  CaughtLines() {
    sdk::console::setThreshold(sdk::console::Level::Warning);
    sdk::console::setSinkForTesting(
        [](void* ctx, std::string_view line) {
          auto* self = static_cast<CaughtLines*>(ctx);
          std::lock_guard lk(self->mu_);
          self->lines_.emplace_back(line);
          self->cv_.notify_all();
        },
        this);
  }
  // Unhooks the sink before the members go, since the sink holds a bare pointer to this object.
  ~CaughtLines() { sdk::console::setSinkForTesting(nullptr, nullptr); }
  // Searches every line kept since construction, so a warning logged before the call is found at
  // once without waiting. The last matching line wins, and nothing is returned once the bound has
  // passed.
  std::optional<std::string> waitFor(const std::string& text, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, bound, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) found = l;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  // Guards lines_, which the sink may fill from a different thread than the one waiting.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// One broker serves the whole suite, because starting a node is costly; tests therefore share its
// state. When the node did not start, SetUp skips each test instead of failing it.
class Amqp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = std::make_unique<sdtest::RabbitBroker>(); }
  static void TearDownTestSuite() { broker_.reset(); }
  void SetUp() override {
    if (!broker_->ok()) GTEST_SKIP() << broker_->error();
  }
  // A failed dial is recorded by EXPECT but still returns, so callers must assert on the pointer
  // before using it.
  static std::unique_ptr<sdk::AmqpConnection> dial(const std::string& vhost = "") {
    auto r = sdk::AmqpConnection::dial(broker_->url(vhost));
    EXPECT_FALSE(r.err) << r.err.text();
    return std::move(r.value);
  }
  static std::unique_ptr<sdtest::RabbitBroker> broker_;
};
std::unique_ptr<sdtest::RabbitBroker> Amqp::broker_;

// URLs refused before any broker is involved, and a port nobody listens on.
TEST(AmqpDial, RefusalsNeverShowThePassword) {
  const std::string pw = "pa55-Word";
  // Nothing listens on this port, so the first URL is well formed and fails only at the TCP
  // connect.
  const std::string closed = std::to_string(sdtest::freeLoopbackPort());
  const std::vector<std::string> urls = {
      "amqp://u:" + pw + "@127.0.0.1:" + closed + "/", "amqp://u:" + pw + " x@127.0.0.1:5672/",
      "amqp://u:" + pw + "@127.0.0.1:5672/ ",          "amqp://u:" + pw + "@127.0.0.1:notaport/",
      "amqp://u:" + pw + "@host@127.0.0.1:5672/",      "amqp://u:" + pw + "@127.0.0.1:5672/a/b",
      "amqps://u:" + pw + "@127.0.0.1:5672/",          "http://u:" + pw + "@127.0.0.1:5672/",
  };
  for (const std::string& url : urls) {
    auto r = sdk::AmqpConnection::dial(url);
    ASSERT_TRUE(r.err) << url;
    // Looks for the front part of the password only, so a message that quotes the URL cut short or
    // partly escaped is caught too.
    EXPECT_EQ(r.err.text().find("pa55"), std::string::npos) << r.err.text();
  }
  EXPECT_EQ(sdk::AmqpConnection::dial(urls[0]).err.text(),
            "dial tcp 127.0.0.1:" + closed + ": connection refused");
}

TEST_F(Amqp, Publishing) {
  // The consumer exists before the first publish, because an exchange drops messages that no bound
  // queue matches.
  sdtest::AmqpConsumer consumer(*broker_, "data.#");
  auto conn = dial();
  ASSERT_TRUE(conn);
  {
    SCOPED_TRACE("a point on exchange data, routing key data.<uid>, two properties");
    ASSERT_FALSE(sdk::writePoints(samplePoint("dev<1"), "rabbit", nullptr, conn.get()));
    auto d = consumer.next(10s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->exchange, "data");
    EXPECT_EQ(d->routingKey, "data.dev<1");
    // The < in the uid is escaped in the JSON body, while the routing key above carries it raw.
    EXPECT_EQ(d->body,
              "{\"uid\":\"dev\\u003c1\",\"modelId\":\"m7\",\"nodeId\":\"42\","
              "\"fields\":{\"t1\":1.5},\"time\":1600000000000}");
    EXPECT_EQ(d->contentType, "text/plain");
    EXPECT_EQ(d->deliveryMode, 1);
    // Comparing the whole flag word proves that no third property was set.
    EXPECT_EQ(d->propertyFlags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
  }
  {
    SCOPED_TRACE("concurrent publishers on the one connection");
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (sdk::writePoints(samplePoint("dev" + std::to_string(t), i), "rabbit", nullptr,
                               conn.get())) {
            ++failures;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Stops at 800 messages or at the first 10 s without one, so a lost message shows as a low
    // count instead of a hang.
    int got = 0;
    while (got < kThreads * kEach && consumer.next(10s)) ++got;
    EXPECT_EQ(got, kThreads * kEach);
  }
  {
    SCOPED_TRACE("a batch in one write: in order, a body larger than a frame arrives whole");
    std::vector<std::string> bodies;
    for (int i = 0; i < 100; ++i) bodies.push_back("m" + std::to_string(i));
    // 300,003 bytes in the middle of the batch: the "end" mark shows that the last piece arrived,
    // and the 49 messages after it show that the framing stays in step.
    bodies[50] = std::string(300000, 'x') + "end";
    std::vector<sdk::AmqpMessage> messages;
    for (const std::string& b : bodies) messages.push_back({"data.batch", b});
    sdk::Error err;
    EXPECT_EQ(conn->publishAll("data", messages, err), messages.size());
    EXPECT_FALSE(err) << err.text();
    for (const std::string& b : bodies) {
      auto d = consumer.next(10s);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->routingKey, "data.batch");
      EXPECT_EQ(d->body, b);
    }
  }
  {
    SCOPED_TRACE("a channel the broker closed is replaced");
    // Must be in place before the publish, or the warning could be logged with nobody catching it.
    CaughtLines warnings;
    // No such exchange: the broker closes the channel after the publish.
    EXPECT_FALSE(conn->publish("no-such-exchange", "data.x", "lost"));
    // The publish itself reports no error, since the refusal comes back later. Waiting for the
    // warning makes sure the closure was noticed before the next publish, which could otherwise go
    // out on the dying channel and be lost.
    ASSERT_TRUE(warnings.waitFor("关闭管道, Exception (404)", 10s));
    EXPECT_FALSE(conn->isClosed());
    ASSERT_FALSE(sdk::writePoints(samplePoint("after"), "rabbit", nullptr, conn.get()));
    auto d = consumer.next(10s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->routingKey, "data.after");
  }
  {
    SCOPED_TRACE("a routing key over 255 bytes fails that message only");
    // "data." plus 300 characters makes a key of 305 bytes.
    sdk::Error e =
        sdk::writePoints(samplePoint(std::string(300, 'u')), "rabbit", nullptr, conn.get());
    EXPECT_NE(e.text().find("amqp: routing key longer than 255 bytes"), std::string::npos)
        << e.text();
    EXPECT_FALSE(conn->isClosed());
    // 250 bytes after "data." is the longest key there is.
    std::string longest(250, 'k');
    ASSERT_FALSE(sdk::writePoints(samplePoint(longest), "rabbit", nullptr, conn.get()));
    auto d = consumer.next(10s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->routingKey, "data." + longest);
  }
  EXPECT_FALSE(conn->close());
}

TEST_F(Amqp, ConnectionLifecycle) {
  {
    SCOPED_TRACE("an empty path is the virtual host /, percent-encoding is decoded");
    auto root = dial("");
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->close());
    auto encoded = dial("%2f");
    ASSERT_TRUE(encoded);
    EXPECT_FALSE(encoded->close());
  }
  {
    SCOPED_TRACE("refusals by the broker");
    const std::string pw = broker_->password();
    auto vhost = sdk::AmqpConnection::dial(broker_->url("prod"));
    ASSERT_TRUE(vhost.err);
    EXPECT_NE(vhost.err.text().find("vhost"), std::string::npos) << vhost.err.text();
    EXPECT_EQ(vhost.err.code(), sdk::ErrorCode::Refused) << vhost.err.text();
    // The wrong password is the right one with an x in front, so searching the error for the right
    // one also catches a leak of the wrong one.
    std::string wrong = "amqp://" + broker_->user() + ":x" + pw +
                        "@127.0.0.1:" + std::to_string(broker_->port()) + "/";
    auto login = sdk::AmqpConnection::dial(wrong);
    ASSERT_TRUE(login.err);
    EXPECT_EQ(login.err.text().find(pw), std::string::npos) << login.err.text();
    EXPECT_NE(login.err.text().find("ACCESS_REFUSED"), std::string::npos) << login.err.text();
    EXPECT_EQ(login.err.code(), sdk::ErrorCode::Refused) << login.err.text();
  }
  {
    SCOPED_TRACE("heartbeats keep an idle connection open");
    sdtest::AmqpConsumer consumer(*broker_, "data.#");
    auto conn = dial();
    ASSERT_TRUE(conn);
    // The node asks for 1 s and drops a client silent for two intervals: the
    // connection must stay idle that long for the check to mean anything.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(conn->isClosed());
    ASSERT_FALSE(sdk::writePoints(samplePoint("idle"), "rabbit", nullptr, conn.get()));
    auto d = consumer.next(10s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->routingKey, "data.idle");
    EXPECT_FALSE(conn->close());
  }
  {
    SCOPED_TRACE("the client's own close is no loss");
    // Atomic because the loss callback may run on another thread.
    std::atomic<int> lost{0};
    auto r = sdk::AmqpConnection::dial(broker_->url(), [&](const sdk::Error&) { ++lost; });
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_FALSE(r.value->close());
    // Destroying the connection before reading the counter leaves no late callback that could be
    // missed.
    r.value.reset();  // the destructor joins a handler thread, were there one
    EXPECT_EQ(lost.load(), 0);
  }
  {
    SCOPED_TRACE("closed once, closed for good");
    auto conn = dial();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->isClosed());
    EXPECT_FALSE(conn->close());
    EXPECT_TRUE(conn->isClosed());
    // From here errors are expected: a closed connection refuses to publish and does not reopen
    // itself.
    EXPECT_TRUE(sdk::writePoints(samplePoint("d"), "rabbit", nullptr, conn.get()));
    EXPECT_TRUE(conn->close());  // nothing is sent twice
  }
}

// With publisher confirms a message counts as sent only once the broker
// acknowledged it: a message the broker drops (an exchange that does not
// exist closes the channel) fails, where without confirms it would count
// as written.
TEST_F(Amqp, ConfirmsCountOnlyWhatTheBrokerAcknowledged) {
  sdtest::AmqpConsumer consumer(*broker_, "data.#");
  // The last argument turns publisher confirms on.
  auto r = sdk::AmqpConnection::dial(broker_->url(), {}, {}, true);
  ASSERT_FALSE(r.err) << r.err.text();
  sdk::AmqpConnection& conn = *r.value;
  std::vector<std::string> bodies;
  for (int i = 0; i < 300; ++i) bodies.push_back("m" + std::to_string(i));
  std::vector<sdk::AmqpMessage> messages;
  for (const std::string& b : bodies) messages.push_back({"data.c", b});
  constexpr int kThreads = 3;
  std::atomic<std::size_t> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      sdk::Error err;
      // All threads publish the same 300 messages on one connection, each with its own error, so
      // an acknowledgement credited to the wrong caller could show as a wrong total or a stall.
      done += conn.publishAll("data", messages, err);
      EXPECT_FALSE(err) << err.text();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads * messages.size());
  // Drains all 900 messages. Bodies are not compared, since the threads' batches may interleave,
  // and ASSERT ends the loop at the first gap so that a loss costs one 10 s wait.
  for (std::size_t i = 0; i < kThreads * messages.size(); ++i) ASSERT_TRUE(consumer.next(10s)) << i;

  // The done field is the count publishAll must return for two messages sent to a missing
  // exchange.
  struct Case {
    const char* name;
    bool confirms;
    std::size_t done;
  };
  // Without confirms both messages count once written, giving 2 and no error; with confirms
  // neither is acknowledged, giving 0 and an error.
  for (const Case& c : {Case{"without confirms", false, 2}, Case{"with confirms", true, 0}}) {
    auto plain = sdk::AmqpConnection::dial(broker_->url(), {}, {}, c.confirms);
    ASSERT_FALSE(plain.err) << plain.err.text();
    sdk::Error err;
    EXPECT_EQ(plain.value->publishAll("no-such-exchange", std::span(messages).first(2), err),
              c.done)
        << c.name;
    // An error is expected exactly when nothing was counted.
    EXPECT_EQ(static_cast<bool>(err), c.done == 0) << c.name << ": " << err.text();
    // The channel's refusal costs the connection nothing.
    EXPECT_FALSE(plain.value->isClosed()) << c.name;
    // Only the return value is checked here; the consumer is not read for this message.
    EXPECT_FALSE(plain.value->publish("data", "data.after", "x")) << c.name;
  }
}

}  // namespace
