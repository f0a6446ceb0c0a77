#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "sdk/command/command_channel.h"
#include "sdk/health/health_listener.h"
#include "support/recording_app.h"

namespace {

// A client socket connected to 127.0.0.1:port, or -1.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, waiting at most 10 s per read;
// nullopt-like "<timeout>" when it never closes.
std::string readToEnd(int fd) {
  std::string out;
  char buf[1024];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return out + "<timeout>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(HealthListener, AcceptsAndClosesEachConnection) {
  auto l = sdk::HealthListener::start(0);
  ASSERT_NE(l, nullptr);
  ASSERT_GT(l->port(), 0);
  for (int i = 0; i < 3; ++i) {
    int fd = connectTo(l->port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readToEnd(fd), "");  // closed by the listener, nothing sent
    ::close(fd);
  }
  l->stop();
  l->stop();  // a second stop is harmless
  EXPECT_LT(connectTo(l->port()), 0);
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
  EXPECT_NE(lines[0].find("address already in use"), std::string::npos) << lines[0];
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
  int silent = connectTo(l->port());
  ASSERT_GE(silent, 0);

  int c = connectTo(l->port());
  std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(c, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(readToEnd(c), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ::close(c);

  c = connectTo(l->port());
  std::string other = "GET /other HTTP/1.1\r\n\r\n";
  ::send(c, other.data(), other.size(), 0);
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);

  // A bare connect and close, as the registry's check does, still passes.
  c = connectTo(l->port());
  EXPECT_GE(c, 0);
  ::close(c);

  // The silent client is cut off after its short deadline.
  EXPECT_EQ(readToEnd(silent), "");
  ::close(silent);
  l->stop();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0], req);
}

TEST(HealthListener, OversizedHeadIsDropped) {
  bool called = false;
  auto l = sdk::HealthListener::start(0, [&called](std::string_view) -> std::optional<std::string> {
    called = true;
    return "x";
  });
  ASSERT_NE(l, nullptr);
  int c = connectTo(l->port());
  std::string junk(20000, 'a');
  ::send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);
  l->stop();
  EXPECT_FALSE(called);
}

}  // namespace
