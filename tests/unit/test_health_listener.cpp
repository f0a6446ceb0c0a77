#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "sdk/command/command_channel.h"
#include "sdk/health/health_listener.h"
#include "support/recording_app.h"

namespace {

// Connects `fd` to 127.0.0.1:port; returns it, or -1 after closing it.
int connectWith(int fd, int port) {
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

// A client socket connected to 127.0.0.1:port, or -1.
int connectTo(int port) {
  return connectWith(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port);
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

// A responder that answers GET /healthz.
std::optional<std::string> healthz(std::string_view head) {
  if (head.starts_with("GET /healthz ")) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  return std::nullopt;
}

std::string askHealthz(int port) {
  int c = connectTo(port);
  if (c < 0) return "<refused>";
  std::string req = "GET /healthz HTTP/1.1\r\n\r\n";
  ::send(c, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer = readToEnd(c);
  ::close(c);
  return answer;
}

// True when the peer has closed `fd` (or does within `ms`).
bool closedByPeer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// Connections that never ask hold no place a newcomer needs: with the cap
// reached the oldest of them makes room, so the check still gets through.
TEST(HealthListener, IdleConnectionsMakeRoomForNewcomers) {
  auto l = sdk::HealthListener::start(0, healthz);
  ASSERT_NE(l, nullptr);
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(l->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(askHealthz(l->port()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << round;
  }
  // The oldest went first; the newest still wait for their own deadline.
  EXPECT_TRUE(closedByPeer(idle.front(), 1000));
  EXPECT_FALSE(closedByPeer(idle.back(), 0));
  for (int fd : idle) ::close(fd);
  l->stop();
}

// The CPU time this process has used.
std::chrono::duration<double> processCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// With every descriptor taken, a pending connection cannot be accepted and
// keeps the listening socket readable. The listener sheds it instead of
// waking for it again and again, and answers again once descriptors are
// free.
TEST(HealthListener, RunningOutOfDescriptorsShedsConnectionsAndRecovers) {
  auto l = sdk::HealthListener::start(0, healthz);
  ASSERT_NE(l, nullptr);
  // Read before the descriptors run out: UBSan's check of a virtual call
  // needs a descriptor of its own, and would report a false bad object.
  const int port = l->port();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  auto cpuBefore = processCpu();
  ASSERT_EQ(connectWith(client, port), client);
  bool shed = closedByPeer(client, 5000);
  auto cpuUsed = processCpu() - cpuBefore;
  ::close(client);

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(shed);
  EXPECT_LT(cpuUsed.count(), 0.5);
  EXPECT_EQ(askHealthz(port), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  l->stop();
}

}  // namespace
