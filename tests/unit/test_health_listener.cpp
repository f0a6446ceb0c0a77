#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdk/command/command_channel.h"
#include "sdk/health/health_listener.h"
#include "sdk/os/socket.h"
#include "sdk/os/tcp_connect.h"
#include "support/recording_app.h"
#include "support/tcp_client.h"

namespace {

namespace os = sdk::os;
using os::Socket;
using sdtest::connectTo;
using sdtest::readToEnd;
using sdtest::sendText;

bool connected(Socket s) {
  return s != os::kNoSocket;
}

TEST(HealthListener, AcceptsAndClosesEachConnection) {
  auto l = sdk::HealthListener::start(0);
  ASSERT_NE(l, nullptr);
  ASSERT_GT(l->port(), 0);
  for (int i = 0; i < 3; ++i) {
    Socket fd = connectTo(l->port());
    ASSERT_TRUE(connected(fd));
    EXPECT_EQ(readToEnd(fd), "");  // closed by the listener, nothing sent
    os::closeSocket(fd);
  }
  l->stop();
  l->stop();  // a second stop is harmless
  EXPECT_FALSE(connected(connectTo(l->port())));
}

TEST(HealthListener, PortInUseLogsAndGivesNothing) {
  auto first = sdk::HealthListener::start(0);
  ASSERT_NE(first, nullptr);
  sdtest::ConsoleCapture console;
  auto second = sdk::HealthListener::start(first->port());
  EXPECT_EQ(second, nullptr);
  std::vector<std::string> lines = console.matching("健康检查监听错误,");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
  // Windows refuses a port that another socket holds exclusively with
  // "permission denied" (WSAEACCES) rather than "address in use".
  EXPECT_TRUE(lines[0].find("bind: address already in use") != std::string::npos ||
              lines[0].find("bind: permission denied") != std::string::npos)
      << lines[0];
}

TEST(HealthListener, ResponderAnswersRequestsWhileASilentClientWaits) {
  std::vector<std::string> heads;
  auto l =
      sdk::HealthListener::start(0, [&heads](std::string_view head) -> std::optional<std::string> {
        heads.emplace_back(head);
        if (head.starts_with("GET /healthz "))
          return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        return std::nullopt;
      });
  ASSERT_NE(l, nullptr);
  Socket silent = connectTo(l->port());
  ASSERT_TRUE(connected(silent));

  Socket c = connectTo(l->port());
  std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(os::sendSome(c, req.data(), req.size()), static_cast<long>(req.size()));
  EXPECT_EQ(readToEnd(c), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  os::closeSocket(c);

  c = connectTo(l->port());
  std::string other = "GET /other HTTP/1.1\r\n\r\n";
  sendText(c, other);
  EXPECT_EQ(readToEnd(c), "");
  os::closeSocket(c);

  // A bare connect and close, as the registry's check does, still passes.
  c = connectTo(l->port());
  EXPECT_TRUE(connected(c));
  os::closeSocket(c);

  // The silent client is cut off after its short deadline.
  EXPECT_EQ(readToEnd(silent), "");
  os::closeSocket(silent);
  l->stop();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0], req);
}

// A head over 8 KiB is answered 431 without reaching the responder, and
// the connection ends in a close: the bytes left unread do not turn it
// into a reset that could cost the peer the answer.
TEST(HealthListener, OversizedHeadGets431AndAClose) {
  bool called = false;
  auto l = sdk::HealthListener::start(0, [&called](std::string_view) -> std::optional<std::string> {
    called = true;
    return "x";
  });
  ASSERT_NE(l, nullptr);
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
      "Content-Length: 36\r\nConnection: close\r\n\r\nrequest head larger than 8192 bytes\n";
  const std::string nineKiB =
      "GET /metrics HTTP/1.1\r\nX: " + std::string(std::size_t{9} << 10, 'a') + "\r\n\r\n";
  for (const std::string& request : {nineKiB, std::string(20000, 'a')}) {
    Socket c = connectTo(l->port());
    sendText(c, request);
    EXPECT_EQ(readToEnd(c), k431) << request.size();
    os::closeSocket(c);
  }
  EXPECT_FALSE(called);
  // Just within the bound is a request like any other.
  std::string fits = "GET / HTTP/1.1\r\nX: ";
  fits += std::string(8192 - fits.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), 8192u);
  Socket c = connectTo(l->port());
  sendText(c, fits);
  EXPECT_EQ(readToEnd(c), "x");
  os::closeSocket(c);
  l->stop();
  EXPECT_TRUE(called);
}

// A responder that answers GET /healthz.
std::optional<std::string> healthz(std::string_view head) {
  if (head.starts_with("GET /healthz ")) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  return std::nullopt;
}

std::string askHealthz(int port) {
  Socket c = connectTo(port);
  if (!connected(c)) return "<refused>";
  sendText(c, "GET /healthz HTTP/1.1\r\n\r\n");
  std::string answer = readToEnd(c);
  os::closeSocket(c);
  return answer;
}

// True when the peer has closed `s` (or does within `ms`).
bool closedByPeer(Socket s, int ms) {
  os::PollEntry p{s, os::kReadable, 0};
  if (os::poll(&p, 1, ms) <= 0) return false;
  char b;
  return os::recvSome(s, &b, 1) == 0;
}

// Connections that never ask hold no place a newcomer needs: with the cap
// reached the oldest of them makes room, so the check still gets through.
TEST(HealthListener, IdleConnectionsMakeRoomForNewcomers) {
  auto l = sdk::HealthListener::start(0, healthz);
  ASSERT_NE(l, nullptr);
  std::vector<Socket> idle;
  for (int i = 0; i < 100; ++i) {
    Socket fd = connectTo(l->port());
    ASSERT_TRUE(connected(fd));
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(askHealthz(l->port()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << round;
  }
  // The oldest went first; the newest still wait for their own deadline.
  EXPECT_TRUE(closedByPeer(idle.front(), 1000));
  EXPECT_FALSE(closedByPeer(idle.back(), 0));
  for (Socket fd : idle) os::closeSocket(fd);
  l->stop();
}

}  // namespace
