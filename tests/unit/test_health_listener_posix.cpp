// The service-port listener when the process runs out of descriptors: a
// limit only POSIX systems have (Windows sockets are not counted against
// one), set here with setrlimit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "sdk/health/health_listener.h"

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

// Everything the peer sends until it closes, waiting at most 10 s per read.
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

std::optional<std::string> healthz(std::string_view head) {
  if (head.starts_with("GET /healthz ")) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  return std::nullopt;
}

std::string askHealthz(int port) {
  int c = connectWith(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port);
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
