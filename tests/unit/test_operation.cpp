#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sdk/os/udp_link.h"
#include "service/operation.h"
#include "station-sim/station_socket.h"

namespace {

// Tail shared by the read, write and close errors of a closed link; the tests put the verb and
// both addresses before it.
const char* const kClosed = "use of closed network connection";

// The station's side: a UDP socket on 127.0.0.1 that answers the link.
class Peer {
 public:
  Peer() {
    sdk::os::UdpOpened o = stationsim::bindUdp({kLoopback, 0}, 1 << 16);
    EXPECT_NE(o.socket, sdk::os::kNoSocket) << o.failedStep;
    socket_ = o.socket;
    port_ = sdk::os::localEndpoint(socket_).port;
  }
  ~Peer() { sdk::os::closeSocket(socket_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Receives one datagram (waiting up to 10 s).
  std::string receive() {
    sdk::os::PollEntry p{socket_, sdk::os::kReadable, 0};
    if (sdk::os::poll(&p, 1, 10000) <= 0) return "<timeout>";
    char buf[2048];
    sdk::os::Ipv4Endpoint from;
    int err = 0;
    long n = stationsim::receiveFrom(socket_, buf, sizeof buf, from, err);
    if (n < 0) return "<error>";
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Sends to the link whose local address is "127.0.0.1:port".
  void sendTo(const service::Link& link, const std::string& bytes) {
    auto colon = link.localAddress().rfind(':');
    sdk::os::Ipv4Endpoint to{
        kLoopback, static_cast<std::uint16_t>(std::stoi(link.localAddress().substr(colon + 1)))};
    int err = 0;
    ASSERT_EQ(stationsim::sendTo(socket_, bytes.data(), bytes.size(), to, err),
              static_cast<long>(bytes.size()));
  }

 private:
  static constexpr std::uint32_t kLoopback = 0x7f000001;
  sdk::os::Socket socket_ = sdk::os::kNoSocket;
  std::uint16_t port_ = 0;
};

std::shared_ptr<service::Link> dial(const Peer& peer) {
  auto r = service::openLink("udp4", peer.address());
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

TEST(Link, AddressesAndDatagramsBothWays) {
  Peer peer;
  auto link = dial(peer);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->remoteAddress(), peer.address());
  // `rfind` with position 0 is a prefix test; the local port is the system's choice and cannot be
  // known here.
  EXPECT_EQ(link->localAddress().rfind("127.0.0.1:", 0), 0u) << link->localAddress();

  ASSERT_FALSE(link->send("$A1,!"));
  EXPECT_EQ(peer.receive(), "$A1,!");

  // A datagram longer than the buffer is cut; its rest is lost, not read next.
  peer.sendTo(*link, "0123456789");
  peer.sendTo(*link, "next");
  char buf[16];
  auto r = link->read(buf, 4);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(std::string(buf, r.value), "0123");
  r = link->read(buf, sizeof buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.value), "next");
}

struct ReplyCase {
  std::string reply;
  bool ok;
};

TEST(Broadcasting, StartReplies) {
  const ReplyCase cases[] = {
      {"$E183!", false}, {"$E183", true},
      {"$E184", true},   {"$E185!", true},
      {"", true},        {"$V\x01\x02\x03\x04\x05\x06", true},  // a data datagram's first bytes
  };
  Peer peer;
  auto link = dial(peer);
  ASSERT_TRUE(link);
  for (const auto& c : cases) {
    peer.sendTo(*link, c.reply);  // queued before the order: the next datagram
    sdk::Error err = service::startBroadcastingData(*link);
    EXPECT_EQ(peer.receive(), "$A1,!");
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << c.reply;
    if (!c.ok) {
      EXPECT_EQ(err.text(), "start data broadcasting failed with code:  " + c.reply + "\n");
      EXPECT_EQ(err.code(), sdk::ErrorCode::Refused);
    }
  }
}

TEST(Broadcasting, StopReplies) {
  const ReplyCase cases[] = {
      {"$E184", true},  {"$E185!", true}, {"$E184!", false},
      {"$E185", false}, {"", false},      {"$E183!", false},
  };
  Peer peer;
  auto link = dial(peer);
  ASSERT_TRUE(link);
  for (const auto& c : cases) {
    peer.sendTo(*link, c.reply);
    sdk::Error err = service::stopBroadcastingData(*link);
    EXPECT_EQ(peer.receive(), "$A0,!");
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << c.reply;
    if (!c.ok) {
      EXPECT_EQ(err.text(), "stop data broadcasting failed with code:  " + c.reply + "\n");
      // Answered, if not as a stop is: no time-out.
      EXPECT_EQ(err.code(), sdk::ErrorCode::Other);
    }
  }
  // A reply running on past "$E185!" is cut to its first 7 bytes.
  peer.sendTo(*link, "$E185!xx");
  sdk::Error err = service::stopBroadcastingData(*link);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "stop data broadcasting failed with code:  $E185!x\n");
}

TEST(Broadcasting, ClosedLinkGivesAnEmptyReply) {
  Peer peer;
  auto link = dial(peer);
  ASSERT_TRUE(link);
  ASSERT_FALSE(link->close());
  testing::internal::CaptureStdout();
  sdk::Error start = service::startBroadcastingData(*link);
  sdk::Error stop = service::stopBroadcastingData(*link);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(start);  // an empty reply counts as success
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop.text(), "stop data broadcasting failed with code:  \n");
  EXPECT_EQ(stop.code(), sdk::ErrorCode::Closed);
  // Both failed sends were written as plain lines.
  const std::string line =
      "write udp4 " + link->localAddress() + "->" + link->remoteAddress() + ": " + kClosed + "\n";
  EXPECT_EQ(out, line + line);
}

TEST(Broadcasting, SilentStationTimesTheStopOut) {
  Peer peer;
  auto link = dial(peer);
  ASSERT_TRUE(link);
  sdk::Error stop = service::stopBroadcastingData(*link, {std::chrono::milliseconds(1), 1});
  EXPECT_EQ(peer.receive(), "$A0,!");
  EXPECT_EQ(peer.receive(), "$A0,!");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop.text(), "stop data broadcasting failed with code:  \n");
  EXPECT_EQ(stop.code(), sdk::ErrorCode::Timeout);
}

TEST(QueryOrders, ThirteenInOrder) {
  std::vector<std::string> want;
  for (int i = 0; i <= 12; ++i) want.push_back("$Q" + std::to_string(i) + "!");
  EXPECT_EQ(service::allQOrders(), want);
  // Spot checks on the expected list itself, which was built by a loop.
  EXPECT_EQ(want[9], "$Q9!");
  EXPECT_EQ(want[12], "$Q12!");

  Peer peer;
  auto link = dial(peer);
  ASSERT_TRUE(link);
  // Returns although the peer never answers, so no reply is awaited; the 13 datagrams wait in the
  // peer's socket until read below.
  service::execAllQOrders(*link);
  for (const auto& order : want) EXPECT_EQ(peer.receive(), order);
}

TEST(LinkClose, WakesABlockedReaderAndLaterUsesFail) {
  Peer peer;
  auto link = dial(peer);
  ASSERT_TRUE(link);
  std::promise<void> entering;
  auto reader = std::async(std::launch::async, [&] {
    entering.set_value();
    char buf[8];
    return link->read(buf, sizeof buf);
  });
  entering.get_future().wait();
  ASSERT_FALSE(link->close());
  auto r = reader.get();
  ASSERT_TRUE(r.err);
  const std::string where =
      "udp4 " + link->localAddress() + "->" + link->remoteAddress() + ": " + kClosed;
  EXPECT_EQ(r.err.text(), "read " + where);

  char buf[8];
  auto again = link->read(buf, sizeof buf);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.text(), "read " + where);
  sdk::Error close = link->close();
  ASSERT_TRUE(close);
  EXPECT_EQ(close.text(), "close " + where);
  sdk::Error send = link->send("$A1,!");
  ASSERT_TRUE(send);
  EXPECT_EQ(send.text(), "write " + where);
  // The pipeline tells a stop from a failure by this code, not the text.
  for (const sdk::Error* e : {&r.err, &again.err, &close, &send}) {
    EXPECT_EQ(e->code(), sdk::ErrorCode::Closed) << e->text();
  }
}

TEST(LinkClose, ManyReadersAndSendersEndTogether) {
  Peer peer;
  auto link = dial(peer);
  ASSERT_TRUE(link);
  std::vector<std::future<bool>> users;
  for (int i = 0; i < 4; ++i) {
    users.push_back(std::async(std::launch::async, [&] {
      char buf[8];
      for (;;) {
        auto r = link->read(buf, sizeof buf);
        if (r.err) return r.err.is(sdk::ErrorCode::Closed);
      }
    }));
  }
  for (int i = 0; i < 100; ++i) link->send("$Q1!");
  ASSERT_FALSE(link->close());
  for (auto& u : users) EXPECT_TRUE(u.get());
}

struct ConnCase {
  const char* mode;
  const char* addr;
  const char* error;
};

TEST(GetConn, ResolveErrors) {
  const ConnCase cases[] = {
      {"udp4", "127.0.0.1", "resolve address failed: address 127.0.0.1: missing port in address"},
      {"udp4", "127.0.0.1:70000", "resolve address failed: address 127.0.0.1:70000: invalid port"},
      {"udp4", "127.0.0.1:-1", "resolve address failed: address 127.0.0.1:-1: invalid port"},
      {"udp4", "127.0.0.1:", "resolve address failed: address 127.0.0.1:: invalid port"},
      {"udp4", "::1:5", "resolve address failed: address ::1:5: too many colons in address"},
      {"udp4", "[::1]:5", "resolve address failed: address [::1]:5: too many colons in address"},
      {"udp4", "[::1]", "resolve address failed: address [::1]: too many colons in address"},
      {"udp4", "[127.0.0.1]",
       "resolve address failed: address [127.0.0.1]: missing port in address"},
      {"udp4", "[127.0.0.1]x:5",
       "resolve address failed: address [127.0.0.1]x:5: missing port in address"},
      // Was looked up as the host "[127.0.0.1".
      {"udp4", "[127.0.0.1:5",
       "resolve address failed: address [127.0.0.1:5: missing ']' in address"},
      {"udp4", "127.0.0.1:+5", "resolve address failed: address 127.0.0.1:+5: invalid port"},
      {"tcp", "127.0.0.1:5000", "resolve address failed: unknown network tcp"},
  };
  for (const auto& c : cases) {
    auto r = service::openLink(c.mode, c.addr);
    ASSERT_TRUE(r.err) << c.addr;
    EXPECT_EQ(r.err.text(), c.error);
    EXPECT_FALSE(r.value);
  }
}

TEST(GetConn, HostNamesAndAnEmptyHostReachThisMachine) {
  Peer peer;
  const std::string port = peer.address().substr(peer.address().rfind(':') + 1);
  for (const std::string& addr : {"localhost:" + port, ":" + port, "[127.0.0.1]:" + port}) {
    auto r = service::openLink("udp4", addr);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value->remoteAddress(), peer.address());
    ASSERT_FALSE(r.value->send("$A0,!"));
    EXPECT_EQ(peer.receive(), "$A0,!");
  }
}

}  // namespace
