// The command channel against the platform simulator on loopback: the
// bytes of each reply, the requests that get none, the redials and the
// dial failures (with the waits shortened).

#include "sdk/command/command_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "support/certificates.h"
#include "support/fake_driver.h"
#include "support/platform_sim.h"
#include "support/process.h"
#include "support/recording_app.h"

namespace {

using namespace std::chrono_literals;
using sdk::Value;

std::string msgReply(const std::string& id, int code, const std::string& message) {
  return "{\"requestId\":\"" + id + "\",\"data\":{\"code\":" + std::to_string(code) +
         ",\"result\":{\"message\":\"" + message + "\"}}}\n";
}

// Records the failure count and pause of every failed dial.
struct DialLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::chrono::milliseconds>> entries;

  // Called through onDialFailure while the test thread may be reading. The lock is released before
  // the notify, so a woken waiter does not block on it at once.
  void add(int n, std::chrono::milliseconds wait) {
    {
      std::lock_guard lock(mu);
      entries.emplace_back(n, wait);
    }
    cv.notify_all();
  }
  // Here n is the total since the fixture was built, not a number of new failures. Entries added
  // before the call count, and the result is false after 10 s.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entries.size() >= n; });
  }
  // Returns a copy, so a test can index it without the lock while the channel goes on dialling.
  std::vector<std::pair<int, std::chrono::milliseconds>> snapshot() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// Tests set the limits below first and then call start, which copies them into the context. A
// change made after start does not reach the running channel, which is why tests with their own
// limits use this fixture and not WithSim.
class CommandChannelTest : public ::testing::Test {
 protected:
  void start(const std::string& address, std::optional<sdk::ws::Tls> tls = std::nullopt) {
    sdk::CommandChannelContext ctx;
    ctx.traefikAddress = address;
    ctx.tls = std::move(tls);
    ctx.driverId = "d1";
    ctx.driverName = "station";
    ctx.serviceId = "s1";
    ctx.distributed = "";
    // The lock pairs with the one a test takes to replace config while the channel is running.
    ctx.getConfig = [this] {
      std::lock_guard lock(configMu);
      return config;
    };
    ctx.app = &app;
    ctx.driver = &driver;
    ctx.retryWait = retryWait;
    ctx.longRetryWait = longRetryWait;
    ctx.dialLimit = dialLimit;
    ctx.maxMessageBytes = maxMessageBytes;
    ctx.writeLimit = writeLimit;
    ctx.quietBeforePing = quietBeforePing;
    ctx.pongLimit = pongLimit;
    ctx.onDialFailure = [this](int n, std::chrono::milliseconds w) { dials.add(n, w); };
    channel = sdk::CommandChannel::start(std::move(ctx));
  }

  void TearDown() override {
    // Stopping here ends the callbacks before any member they use is destroyed. A test that has
    // already stopped the channel without resetting it gets a second stop call here.
    if (channel) channel->stop();
  }

  // Declared first: outlives the channel's thread.
  sdtest::ConsoleCapture console;
  sdtest::RecordingApp app;
  sdtest::FakeDriver driver;
  std::mutex configMu;
  // A value with an empty error is a success; FailuresAreAnswered400 puts an error in its place.
  sdk::Result<std::string> config{R"({"models":[]})", {}};
  DialLog dials;
  std::chrono::milliseconds retryWait = 10s;
  std::chrono::milliseconds longRetryWait = 60s;
  std::chrono::milliseconds dialLimit = 45s;
  std::size_t maxMessageBytes = sdk::CommandChannelContext{}.maxMessageBytes;
  std::chrono::milliseconds writeLimit = 30s;
  std::chrono::milliseconds quietBeforePing = 30s;
  std::chrono::milliseconds pongLimit = 30s;
  // Declared last, so it is destroyed first, while the app, the driver and the dial log that its
  // callbacks point to still exist.
  std::unique_ptr<sdk::CommandChannel> channel;
};

class WithSim : public CommandChannelTest {
 protected:
  void SetUp() override {
    start(sim.address());
    // The tests can send requests at once, since the simulator has counted a connection before any
    // test body runs.
    ASSERT_TRUE(sim.waitForConnections(1)) << sim.process().transcript();
  }
  // As a member of the derived fixture it lives until after TearDown, so the channel is stopped
  // while the gateway is still up.
  sdtest::PlatformSim sim;
};

// Plain values go into the URL as they are; the gateway reads them back.
TEST_F(WithSim, DialsTheGatewayUrl) {
  nlohmann::json s = sim.state();
  ASSERT_EQ(s["queries"].size(), 1u);
  EXPECT_EQ(s["queries"][0], "/driver/ws?driverId=d1&driverName=station&serviceId=s1&distributed=");
  EXPECT_EQ(s["driver"]["driverName"], "station");
  EXPECT_TRUE(dials.snapshot().empty());
}

TEST_F(WithSim, EachActionsReplyBytes) {
  // An empty reply marks the case checked by prefix only, because the rest of that message is the
  // detail of a conversion error. The prefix names request 4, so a second such case would need its
  // own.
  struct Case {
    std::string request;
    std::string reply;
  };
  // The cases pin the decoding rules: keys match whatever their case, but action names do not, so
  // "ACTION" works and "Start" gets a 400. Only the first JSON value in a message is handled, and
  // null acts as a request with no id and no action.
  const Case cases[] = {
      {R"({"requestId":"1","action":"start"})", msgReply("1", 200, "驱动启动成功")},
      {R"({"requestId":"2","action":"reload"})", msgReply("2", 200, "驱动重启成功")},
      {R"({"requestId":"3","action":"run","data":{"nodeId":"d1","command":{"b":1,"a":2}}})",
       msgReply("3", 200, "指令写入成功")},
      {R"({"requestId":"4","action":"run","data":"text"})", ""},
      {R"({"requestId":"5","action":"Start"})", msgReply("5", 400, "未找到执行动作")},
      {R"({"requestId":"6","action":"stop"})", msgReply("6", 400, "未找到执行动作")},
      {R"({"action":"start"})", msgReply("", 200, "驱动启动成功")},
      {R"({"RequestID":"7","ACTION":"reload"})", msgReply("7", 200, "驱动重启成功")},
      {R"({"requestId":"8","action":"reload"} {"requestId":"9","action":"start"})",
       msgReply("8", 200, "驱动重启成功")},
      {"null", msgReply("", 400, "未找到执行动作")},
  };
  for (const Case& c : cases) {
    sdtest::PlatformSim::Answer a = sim.request(c.request);
    ASSERT_EQ(a.status, 200) << c.request << ": " << a.body;
    if (c.reply.empty()) {
      EXPECT_TRUE(a.body.starts_with(
          R"({"requestId":"4","data":{"code":400,"result":{"message":"指令转换错误,)"))
          << a.body;
    } else {
      EXPECT_EQ(a.body, c.reply) << c.request;
    }
  }
  std::vector<sdtest::DriverCall> calls = driver.calls();
  // Of the ten requests, four never reach the driver: the text data, "Start", "stop" and null.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].op, "Start");
  EXPECT_EQ(calls[0].bytes, R"({"models":[]})");
  EXPECT_EQ(calls[1].op, "Reload");
  EXPECT_EQ(calls[2].op, "Run");
  EXPECT_EQ(calls[2].nodeId, "d1");
  // The command was sent as b then a; the driver sees its keys in sorted order.
  EXPECT_EQ(calls[2].bytes, R"({"a":2,"b":1})");
  EXPECT_EQ(calls[3].op, "Start");
  EXPECT_EQ(calls[4].op, "Reload");
  EXPECT_EQ(calls[5].op, "Reload");
  // One connection served them all.
  EXPECT_EQ(sim.state()["connections"], 1);
}

TEST_F(WithSim, FailuresAreAnswered400) {
  {
    std::lock_guard lock(configMu);
    // A failed configuration query answers the start request with the error behind a prefix, and
    // the driver is not called.
    config = {{}, sdk::Error("请求状态:404,响应:not found")};
  }
  EXPECT_EQ(sim.request(R"({"requestId":"c","action":"start"})").body,
            msgReply("c", 400, "查询配置错误,请求状态:404,响应:not found"));
  driver.setError("Run", sdk::Error("device <d9> not found"));
  EXPECT_EQ(sim.request(R"({"requestId":"r","action":"run","data":{"nodeId":"d9"}})").body,
            msgReply("r", 400, "device \\u003cd9\\u003e not found"));
  EXPECT_EQ(sim.request(R"({"requestId":"n","action":"run","data":42})").status, 200);
  // The one call is request r. Request c stopped at the configuration, and n at its data, which is
  // a number and not an object.
  EXPECT_EQ(driver.calls().size(), 1u);
}

TEST_F(WithSim, RunWithoutDataAndBigIntegers) {
  EXPECT_EQ(sim.request(R"({"requestId":"a","action":"run"})").body,
            msgReply("a", 200, "指令写入成功"));
  EXPECT_EQ(
      sim.request(
             R"({"requestId":"b","action":"run","data":{"nodeId":"x","command":[9007199254740993]}})")
          .body,
      msgReply("b", 200, "指令写入成功"));
  std::vector<sdtest::DriverCall> calls = driver.calls();
  ASSERT_EQ(calls.size(), 2u);
  // A run request without data is not an error: the driver gets an empty node id and a null
  // command.
  EXPECT_EQ(calls[0].nodeId, "");
  EXPECT_EQ(calls[0].bytes, "null");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is rounded to
  // 9007199254740992. Integers in a command are exact only up to 2^53.
  EXPECT_EQ(calls[1].bytes, "[9007199254740992]");
}

TEST_F(WithSim, DebugResultIsUnwrapped) {
  // A debug value becomes the result itself, without the message object that the other actions
  // use. An empty Value is sent as null.
  driver.setDebugResult({Value::makeList({Value::makeInt(1), Value::makeString("&")}), {}});
  EXPECT_EQ(sim.request(R"({"requestId":"d","action":"debug","data":{"q":1}})").body,
            "{\"requestId\":\"d\",\"data\":{\"code\":200,\"result\":[1,\"\\u0026\"]}}\n");
  driver.setDebugResult({Value(), {}});
  EXPECT_EQ(sim.request(R"({"requestId":"e","action":"debug"})").body,
            "{\"requestId\":\"e\",\"data\":{\"code\":200,\"result\":null}}\n");
  std::vector<sdtest::DriverCall> calls = driver.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Debug hands over the data whole, with no node id taken out of it, and absent data arrives as
  // null.
  EXPECT_EQ(calls[0].bytes, R"({"q":1})");
  EXPECT_EQ(calls[1].bytes, "null");
}

TEST_F(WithSim, LargeReplyArrivesWhole) {
  std::string big(20000, 'x');
  big[0] = '<';
  driver.setDebugResult({Value::makeString(big), {}});
  sdtest::PlatformSim::Answer a = sim.request(R"({"requestId":"big","action":"debug"})");
  ASSERT_EQ(a.status, 200);
  std::string want = "{\"requestId\":\"big\",\"data\":{\"code\":200,\"result\":\"\\u003c" +
                     std::string(19999, 'x') + "\"}}\n";
  EXPECT_EQ(a.body.size(), want.size());
  EXPECT_EQ(a.body, want);
}

TEST_F(WithSim, UndecodableMessagesGetNoReplyAndARedial) {
  // The three fail in different ways: a requestId of the wrong type, broken syntax, and a
  // top-level value that is not an object.
  const char* messages[] = {R"({"requestId":5,"action":"start"})", "{broken", R"(["start"])"};
  std::size_t connections = 1;
  for (const char* m : messages) {
    sdtest::PlatformSim::Answer a = sim.request(m);
    EXPECT_EQ(a.status, 502) << m << ": " << a.body;
    ++connections;
    // The simulator counts connections over its whole life, so the number grows by one with each
    // redial. Waiting for it makes the next message go out on the new connection.
    ASSERT_TRUE(sim.waitForConnections(connections)) << m;
  }
  EXPECT_TRUE(driver.calls().empty());
  EXPECT_EQ(console.count("服务端关闭, json: "), 3u);
  // Each redial came at once, without a failed dial.
  EXPECT_TRUE(dials.snapshot().empty());
  EXPECT_EQ(sim.request(R"({"requestId":"ok","action":"start"})").body,
            msgReply("ok", 200, "驱动启动成功"));
}

TEST_F(CommandChannelTest, MessageOverTheCapEndsTheConnectionAndCostsOnlyItself) {
  maxMessageBytes = 1024;
  sdtest::PlatformSim sim;
  start(sim.address());
  ASSERT_TRUE(sim.waitForConnections(1)) << sim.process().transcript();
  // The id alone is 2000 bytes, well over the 1024 byte cap.
  std::string huge = R"({"requestId":")" + std::string(2000, 'r') + R"(","action":"start"})";
  EXPECT_EQ(sim.request(huge).status, 502);
  ASSERT_TRUE(sim.waitForConnections(2));
  EXPECT_TRUE(driver.calls().empty());
  EXPECT_EQ(console.count("服务端关闭, "), 1u);
  // A request at the cap still gets through on the new connection.
  std::string id(1024 - std::string(R"({"requestId":"","action":"start"})").size(), 'k');
  // The message without its id is 33 bytes, so the id is 991 bytes long and the whole message
  // exactly 1024. The cap itself is therefore still allowed.
  EXPECT_EQ(sim.request(R"({"requestId":")" + id + R"(","action":"start"})").body,
            msgReply(id, 200, "驱动启动成功"));
}

TEST_F(WithSim, CloseFromTheGatewayIsEchoedAndRedialled) {
  EXPECT_EQ(sim.post("/sim/close?code=4001&reason=bye").status, 200);
  ASSERT_TRUE(sim.waitForConnections(2));
  ASSERT_TRUE(console.waitFor("服务端关闭, websocket: close 4001: bye", 1))
      << console.lines().size();
  EXPECT_EQ(sim.request(R"({"requestId":"x","action":"reload"})").body,
            msgReply("x", 200, "驱动重启成功"));
  // A close without a status code.
  EXPECT_EQ(sim.post("/sim/close?code=0").status, 200);
  ASSERT_TRUE(sim.waitForConnections(3));
  // WebSocket reserves 1005 for a close frame that carries no status. It is never sent on the
  // wire, so the number in the log comes from the receiving side.
  EXPECT_TRUE(console.waitFor("服务端关闭, websocket: close 1005 (no status)", 1));
}

TEST_F(WithSim, PingIsAnsweredWithPong) {
  EXPECT_EQ(sim.post("/sim/ping?data=hi").status, 200);
  // The pong goes out before the next reply, on the same connection.
  EXPECT_EQ(sim.request(R"({"requestId":"p","action":"stop"})").status, 200);
  // The reply to the request above serves as a barrier: once it is in, the pong sent before it has
  // been counted.
  EXPECT_EQ(sim.state()["pongs"], 1);
}

// A gateway that floods requests and reads nothing: once the socket buffers
// are full the reply in hand gives up at the write limit, the connection
// ends with the warning and the channel dials again at once.
TEST_F(CommandChannelTest, ReplyToAGatewayThatReadsNothingGivesUpAndRedials) {
  writeLimit = 500ms;
  sdtest::PlatformSim sim;
  start(sim.address());
  ASSERT_TRUE(sim.waitForConnections(1)) << sim.process().transcript();
  // 64 replies of 1 MiB: far more than the socket buffers of both sides hold.
  driver.setDebugResult({Value::makeString(std::string(std::size_t{1} << 20, 'x')), {}});
  ASSERT_EQ(sim.post("/sim/flood?count=64", R"({"requestId":"f","action":"debug"})").status, 200);
  // The text contains the limit in milliseconds, so it has to follow any change to writeLimit.
  EXPECT_TRUE(console.waitFor(
      "写数据错误, websocket: reply not written within 500 ms, the gateway is not reading (i/o "
      "timeout)",
      1))
      << (console.lines().empty() ? "" : console.lines().back());
  ASSERT_TRUE(sim.waitForConnections(2));
  // Requests are handled one after another, so the blocked reply keeps the rest of the flood from
  // reaching the driver.
  EXPECT_LT(driver.calls().size(), 64u);
  // A failed write is reported by its own line, and the closing line is not logged as well.
  EXPECT_EQ(console.count("服务端关闭,"), 0u);
  EXPECT_TRUE(dials.snapshot().empty());
  // The small result replaces the 1 MiB one before the new connection is tried.
  driver.setDebugResult({Value(), {}});
  EXPECT_EQ(sim.request(R"({"requestId":"after","action":"debug"})").body,
            "{\"requestId\":\"after\",\"data\":{\"code\":200,\"result\":null}}\n");
}

// A gateway that stops answering altogether (its process stopped): the quiet
// line is pinged, and with no answer in time the connection ends and is
// dialled again.
TEST_F(CommandChannelTest, SilentGatewayIsNoticedAndRedialled) {
  quietBeforePing = 200ms;
  pongLimit = 300ms;
  sdtest::PlatformSim sim;
  start(sim.address());
  ASSERT_TRUE(sim.waitForConnections(1)) << sim.process().transcript();
  // A finished exchange shows that the connection is in use on both sides before the gateway is
  // frozen.
  ASSERT_EQ(sim.request(R"({"requestId":"up","action":"stop"})").status, 200);
  // A stopped process keeps its sockets open and the kernel still acknowledges data, so neither a
  // close nor an error reaches the channel. Only the missing pong gives the gateway away.
  sim.process().signal(SIGSTOP);
  EXPECT_TRUE(
      console.waitFor("服务端关闭, websocket: no answer from the gateway within 300 ms of a ping "
                      "after 200 ms of silence (i/o timeout)",
                      1))
      << (console.lines().empty() ? "" : console.lines().back());
  // The simulator must run again before the wait below, as it cannot answer the new handshake
  // while stopped.
  sim.process().signal(SIGCONT);
  EXPECT_TRUE(sim.waitForConnections(2));
  EXPECT_EQ(sim.request(R"({"requestId":"back","action":"stop"})").body,
            msgReply("back", 400, "未找到执行动作"));
}

// A quiet gateway that answers the pings keeps its connection, long past
// the limit on an answer.
TEST_F(CommandChannelTest, QuietGatewayThatAnswersPingsIsKept) {
  quietBeforePing = 100ms;
  pongLimit = 1s;
  sdtest::PlatformSim sim;
  start(sim.address());
  ASSERT_TRUE(sim.waitForConnections(1)) << sim.process().transcript();
  // Twenty pings at least 100 ms apart take about 2 s, twice the pong limit. A limit counted from
  // the start of the connection instead of from each ping would have ended it by then.
  ASSERT_TRUE(sim.process().waitForLine(sdtest::Stream::Out,
                                        sdtest::contains("ping from the driver (20)"), 20s));
  EXPECT_EQ(console.count("服务端关闭,"), 0u);
  EXPECT_EQ(sim.request(R"({"requestId":"q","action":"stop"})").body,
            msgReply("q", 400, "未找到执行动作"));
  EXPECT_EQ(sim.state()["connections"], 1);
}

TEST_F(WithSim, CloseNowEndsTheConnectionWithoutHandshake) {
  // A reply shows the channel holds the connection (the simulator counts
  // it a moment before the driver's dial returns).
  ASSERT_EQ(sim.request(R"({"requestId":"1","action":"stop"})").status, 200);
  EXPECT_FALSE(channel->slot().closeNow());
  ASSERT_TRUE(sim.waitForConnections(2));
  EXPECT_TRUE(console.waitFor("服务端关闭,", 1));
}

TEST_F(CommandChannelTest, DialFailuresCountUpAndWaitLongerFromTheSixth) {
  retryWait = 1ms;
  longRetryWait = 2ms;
  // Nothing listens on the port, so each dial is refused at once and the failures add up quickly.
  start("127.0.0.1:" + std::to_string(sdtest::freeLoopbackPort()));
  ASSERT_TRUE(dials.waitFor(8));
  // With pauses this short more than eight failures may be logged before the stop, so only the
  // first eight are compared.
  channel->stop();
  std::vector<std::pair<int, std::chrono::milliseconds>> got = dials.snapshot();
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i].first, static_cast<int>(i + 1));
    // Index 4 is the fifth failure and still waits 1 ms; index 5, the sixth, is the first to wait
    // 2 ms.
    EXPECT_EQ(got[i].second, i < 5 ? 1ms : 2ms) << "failure " << i + 1;
  }
  EXPECT_GE(console.count("尝试重新连接WebSocket第 1 次失败,dial tcp 127.0.0.1:"), 1u);
  EXPECT_EQ(console.count("尝试重新连接WebSocket第 6 次失败,"), 1u);
  EXPECT_GE(console.count("level=error msg=\"尝试重新连接WebSocket第 1 次失败,"), 1u);
}

TEST_F(CommandChannelTest, CountStartsAgainAfterAConnection) {
  retryWait = 1ms;
  longRetryWait = 1ms;
  int port = sdtest::freeLoopbackPort();
  start("127.0.0.1:" + std::to_string(port));
  // Seven failures take the count past the change of pause, so a count that was not reset would
  // stand out below.
  ASSERT_TRUE(dials.waitFor(7));
  std::size_t before;
  {
    // The simulator takes over the port the channel is already dialling, so the next attempt
    // succeeds without a new start.
    auto sim = std::make_unique<sdtest::PlatformSim>(
        std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_TRUE(sim->waitForConnections(1));
    // No dial fails while the connection stands, so the entry at this index is the first failure
    // after the kill.
    before = dials.snapshot().size();
    // The kill ends the connection without a close handshake and frees the port, so the redial is
    // refused.
    sim->process().signal(SIGKILL);
    ASSERT_TRUE(dials.waitFor(before + 1));
  }
  std::vector<std::pair<int, std::chrono::milliseconds>> got = dials.snapshot();
  // A count carried over the connection would give at least 8 here.
  EXPECT_EQ(got[before].first, 1);
  EXPECT_EQ(got[before].second, 1ms);
  EXPECT_GE(console.count("服务端关闭,"), 1u);
}

TEST_F(CommandChannelTest, StopCutsAPauseShort) {
  retryWait = std::chrono::hours(1);
  start("127.0.0.1:" + std::to_string(sdtest::freeLoopbackPort()));
  ASSERT_TRUE(dials.waitFor(1));
  channel->stop();  // returns without waiting out the hour
  // The stop ended the pause and did not lead to another dial.
  EXPECT_EQ(dials.snapshot().size(), 1u);
}

// A listener that completes TCP connections but never answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  // The zeroed address leaves the port at 0, so the system picks one and getsockname reads it
  // back. The kernel completes connections up to the backlog without any accept call, so a client
  // connects and then waits for an answer.
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST_F(CommandChannelTest, DialHasATimeLimit) {
  SilentListener silent;
  // The TCP connection itself succeeds, so the limit has to cover the wait for the handshake
  // answer as well.
  dialLimit = 200ms;
  retryWait = std::chrono::hours(1);
  start("127.0.0.1:" + std::to_string(silent.port));
  ASSERT_TRUE(dials.waitFor(1));
  EXPECT_TRUE(console.waitFor(
      "尝试重新连接WebSocket第 1 次失败,websocket: bad handshake: no answer from the gateway in "
      "time (i/o timeout)",
      1))
      << (console.lines().empty() ? "" : console.lines()[0]);
}

// Accepts one connection, reads the request head and does `act` with the
// socket, then closes it.
class ScriptedGateway {
 public:
  // The listener is a member and is already listening when the thread starts, so the address can
  // be dialled as soon as the constructor returns. The waits are bounded by 10 s, which lets the
  // join in the destructor finish even if nobody connects.
  explicit ScriptedGateway(std::function<void(int fd)> act) {
    thread_ = std::thread([this, act = std::move(act)] {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int c = ::accept(listener_.fd, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      pollfd in{c, POLLIN, 0};
      // The whole head is read before act runs. Closing a socket with unread data makes the kernel
      // send a reset, which would turn the "closed" case into the "reset" one.
      while (head.find("\r\n\r\n") == std::string::npos && ::poll(&in, 1, 10000) == 1) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      act(c);
      ::close(c);
    });
  }
  ~ScriptedGateway() { thread_.join(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port); }

 private:
  SilentListener listener_;
  std::thread thread_;
};

// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, which
// would end the test program.
void sendAll(int fd, const std::string& text) {
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// A dial that ends without an upgrade says what the gateway did; only a
// real answer has a status to show.
TEST_F(CommandChannelTest, HandshakeFailuresSayWhatHappened) {
  // The text is searched for within a log line, so an entry ending in a colon and a space leaves
  // the detail after it open.
  const struct {
    const char* name;
    std::function<void(int)> act;
    const char* text;
  } cases[] = {
      {"closed", [](int) {},
       "websocket: bad handshake: the gateway closed the connection without an answer"},
      {"reset",
       [](int fd) {
         // Linger switched on with a time of zero makes close send a reset instead of an orderly
         // end.
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       "websocket: bad handshake: the gateway reset the connection without an answer"},
      {"not HTTP", [](int fd) { sendAll(fd, "hello there\r\n\r\n"); },
       "websocket: bad handshake: malformed answer from the gateway: "},
      {"refused",
       [](int fd) { sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       "websocket: bad handshake (status 403)"},
      {"wrong accept key",
       [](int fd) {
         // The status is the right one and the headers are in place. What fails is the accept key,
         // a fixed string that is not computed from the key in the request.
         sendAll(fd,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                 "Upgrade\r\nSec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n");
       },
       "websocket: bad handshake (status 101): "},
  };
  // The long pause limits each channel to one dial, which matches the single connection a
  // ScriptedGateway serves.
  retryWait = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway gw(c.act);
    // The dial log is shared by all cases, so each waits for one entry more than it found. The new
    // channel still begins its own count at 1, as the expected text requires.
    std::size_t before = dials.snapshot().size();
    start(gw.address());
    ASSERT_TRUE(dials.waitFor(before + 1));
    channel->stop();
    channel.reset();
    std::string want = std::string("尝试重新连接WebSocket第 1 次失败,") + c.text;
    bool seen = false;
    for (const std::string& l : console.lines()) seen = seen || l.find(want) != std::string::npos;
    EXPECT_TRUE(seen) << (console.lines().empty() ? "" : console.lines().back());
    // The console lines also build up over the cases, so this looks at every failure so far for a
    // status the gateway never sent.
    for (const std::string& l : console.lines()) {
      EXPECT_EQ(l.find("status 200"), std::string::npos) << l;
    }
  }
}

TEST_F(CommandChannelTest, RefusedHandshakeIsADialFailure) {
  sdtest::PlatformSim sim;
  retryWait = std::chrono::hours(1);
  // platform-sim answers upgrades on other paths with 404.
  start(sim.address() + "/elsewhere");
  ASSERT_TRUE(dials.waitFor(1));
  EXPECT_TRUE(
      console.waitFor("尝试重新连接WebSocket第 1 次失败,websocket: bad handshake (status 404)", 1))
      << (console.lines().empty() ? "" : console.lines()[0]);
}

// An HTTP proxy that serves one CONNECT by tunnelling to 127.0.0.1 at the
// requested port, whatever the requested host.
class ConnectProxy {
 public:
  // The thread starts last because serve uses the listening socket and the wake pipe straight
  // away.
  ConnectProxy() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  // The byte is never read, so the pipe stays readable and ends whichever poll the thread is in or
  // enters next. The descriptors are closed only after the join, when the thread no longer uses
  // them.
  ~ConnectProxy() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_, wake_[0], wake_[1]}) ::close(fd);
  }
  int port() const { return port_; }
  // Waits up to 10 s for the request head and returns an empty string if none came.
  std::string head() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return !head_.empty(); });
    return head_;
  }

 private:
  // Waits without a time limit for data or the wake byte. The wake byte wins: the result is false
  // even if fd is ready too.
  bool readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && p[1].revents == 0;
  }

  void serve() {
    if (!readable(listen_)) return;
    int client = ::accept(listen_, nullptr, nullptr);
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && readable(client)) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    {
      // The head is published before the target is dialled, so a test can read it even if the
      // tunnel is never set up.
      std::lock_guard lock(mu_);
      head_ = in;
    }
    cv_.notify_all();
    // In "CONNECT gateway.test:40123 HTTP/1.1" the first colon stands before the port, and atoi
    // stops at the space, giving 40123. This relies on a host without colons, so a literal IPv6
    // address would not work.
    std::size_t colon = in.find(':');
    int target = std::atoi(in.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(target));
    // The client is told the tunnel stands only after the target has accepted. On failure it sees
    // a close with no answer.
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
      relay(client, up);
    }
    ::close(up);
    ::close(client);
  }

  // Copies bytes both ways until either side ends or fails, or the proxy is destroyed. The caller
  // then closes both sockets, so there is no half-closed state.
  void relay(int a, int b) {
    char buf[8192];
    while (true) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) <= 0 || p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        // With i = 0 the bytes come from a and go to p[1], which is b; with i = 1 they go the
        // other way.
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  int listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string head_;
  std::thread thread_;
};

TEST_F(CommandChannelTest, DialsThroughTheEnvironmentsProxy) {
  sdtest::PlatformSim sim;
  ConnectProxy proxy;
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ::setenv("HTTP_PROXY", ("http://user:pw@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // Names under .test are reserved and do not resolve in public DNS, so a connection shows that
  // the name went to the proxy unresolved.
  std::string gateway = "gateway.test:" + std::to_string(sim.port());
  start(gateway);
  ASSERT_TRUE(sim.waitForConnections(1));
  // The authorization header is the Basic form of the user and password in the proxy URL.
  EXPECT_EQ(proxy.head(), "CONNECT " + gateway + " HTTP/1.1\r\nHost: " + gateway +
                              "\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
  EXPECT_EQ(sim.request(R"({"requestId":"via","action":"start"})").body,
            msgReply("via", 200, "驱动启动成功"));
  // The channel is stopped before the variable is removed, so its thread cannot dial while the
  // environment changes.
  channel->stop();
  ::unsetenv("HTTP_PROXY");
}

// wss goes through HTTPS_PROXY, as the configuration fetch does, and the
// gateway's name is verified through the tunnel.
TEST_F(CommandChannelTest, WssDialsThroughTheHttpsProxy) {
  sdtest::Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  sdtest::PlatformSim sim(
      {"--tls-cert", certs.path("server.pem"), "--tls-key", certs.path("server.key")});
  ConnectProxy proxy;
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The plain proxy would refuse: nothing listens there.
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(sdtest::freeLoopbackPort())).c_str(),
           1);
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  std::string gateway = "gateway.test:" + std::to_string(sim.tlsPort());
  // The host dialled is gateway.test, while localhost is given only in the TLS settings. The
  // CONNECT line below must therefore still name gateway.test.
  start(gateway, sdk::ws::Tls{certs.path("ca1.pem"), "", "", "localhost"});
  ASSERT_TRUE(sim.waitForConnections(1)) << sim.process().transcript();
  // This proxy URL has no user part, so no authorization header is sent.
  EXPECT_EQ(proxy.head(), "CONNECT " + gateway + " HTTP/1.1\r\nHost: " + gateway + "\r\n\r\n");
  EXPECT_EQ(sim.request(R"({"requestId":"tls","action":"start"})").body,
            msgReply("tls", 200, "驱动启动成功"));
  // As in the test above, the channel's thread has to end before the environment is changed back.
  channel->stop();
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("HTTPS_PROXY");
}

}  // namespace
