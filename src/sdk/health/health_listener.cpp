// The listener behind the registry's TCP health check. Without a responder
// it accepts and closes each connection at once; with one it reads a
// request head first, within a size and time bound so that a slow or
// silent client costs only its own connection, and writes the answer.
// Connections that hold a place without asking make room for newcomers,
// and running out of descriptors makes it shed connections, not spin.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "sdk/health/health_listener.h"

#include "sdk/core/console.h"
#include "sdk/core/text.h"

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 8192;
constexpr std::chrono::milliseconds kConnDeadline{2000};
constexpr std::size_t kMaxConns = 64;
// How long accepting rests when descriptors run out and the spare one is
// gone too.
constexpr std::chrono::milliseconds kAcceptRest{100};

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool writing = false;
  Clock::time_point deadline;
};

// A dual-stack socket on all interfaces, or IPv4 only where IPv6 is off.
Result<int> bindAll(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, Error("socket: " + text::errnoText(errno))};
  int one = 1;
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string where = "listen tcp :" + std::to_string(port) + ": ";
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return {-1, Error(where + "bind: " + text::errnoText(err))};
  }
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return {-1, Error(where + text::errnoText(err))};
  }
  return {fd, {}};
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

class Listener final : public HealthListener {
 public:
  Listener(int fd, int wakeFd, Responder responder)
      : listenFd_(fd), wakeFd_(wakeFd), port_(boundPort(fd)), responder_(std::move(responder)) {
    spareFd_ = openSpare();
    thread_ = std::thread([this] { loop(); });
  }

  ~Listener() override {
    stop();
    ::close(wakeFd_);
    if (spareFd_ >= 0) ::close(spareFd_);
  }

  void stop() override {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
  }

  int port() const override { return port_; }

 private:
  static int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  void loop() {
    while (true) {
      std::vector<pollfd> fds;
      fds.push_back(pollfd{wakeFd_, POLLIN, 0});
      // While accepting rests the listening socket is not watched: its
      // pending connection would wake the poll at once, again and again.
      bool resting = Clock::now() < restUntil_;
      fds.push_back(pollfd{resting ? -1 : listenFd_, POLLIN, 0});
      for (const Conn& c : conns_) {
        fds.push_back(pollfd{c.fd, static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
      }
      int rc = ::poll(fds.data(), fds.size(), timeoutMs(resting));
      if (rc < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (fds[i + 2].revents != 0) step(conns_[i]);
      }
      dropFinished();
      if (fds[1].revents != 0) acceptSome();
    }
    for (Conn& c : conns_) ::close(c.fd);
    conns_.clear();
  }

  int timeoutMs(bool resting) const {
    if (conns_.empty() && !resting) return -1;
    Clock::time_point first = resting ? restUntil_ : conns_.front().deadline;
    for (const Conn& c : conns_) first = std::min(first, c.deadline);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
  }

  // Takes the pending connections, at most a cap's worth per round so that
  // the open ones get their turn in between.
  void acceptSome() {
    for (std::size_t n = 0; n < kMaxConns; ++n) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        exhausted_ = false;
        if (spareFd_ < 0) spareFd_ = openSpare();
        admit(fd);
        continue;
      }
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (shedPending(err)) continue;
      }
      return;  // EAGAIN: nothing more is pending
    }
  }

  // Out of descriptors (or kernel memory): the pending connection cannot be
  // taken, and it keeps the listening socket readable. The spare descriptor
  // makes room to take it and close it at once; without a spare, accepting
  // rests a moment. True when a connection was shed.
  bool shedPending(int err) {
    if (!exhausted_) {
      exhausted_ = true;
      console::warn("健康检查监听错误,", "accept: " + text::errnoText(err));
    }
    if (spareFd_ >= 0) {
      ::close(spareFd_);
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ::close(fd);
      spareFd_ = openSpare();
      if (fd >= 0 && spareFd_ >= 0) return true;
    }
    restUntil_ = Clock::now() + kAcceptRest;
    return false;
  }

  // With the cap reached, the oldest connection that has not been answered
  // yet makes room: idle connections cannot lock a scraper or the registry
  // out. A request that came with the connection is read at once, so a
  // newcomer that asked is past reading before later newcomers arrive.
  void admit(int fd) {
    if (!responder_) {
      ::close(fd);
      return;
    }
    if (conns_.size() >= kMaxConns) {
      auto oldest =
          std::find_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.writing; });
      if (oldest == conns_.end()) {
        ::close(fd);
        return;
      }
      ::close(oldest->fd);
      conns_.erase(oldest);
    }
    conns_.push_back(Conn{fd, {}, {}, 0, false, Clock::now() + kConnDeadline});
    step(conns_.back());
    if (conns_.back().fd < 0) conns_.pop_back();
  }

  // Reads or writes what the connection is ready for; a finished or failed
  // connection gets fd -1 after it is closed.
  void step(Conn& c) {
    if (c.writing) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0 || c.sent == c.out.size()) finish(c);
      return;
    }
    char buf[2048];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return finish(c);
    c.in.append(buf, static_cast<std::size_t>(n));
    std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() >= kMaxHead) finish(c);
      return;
    }
    std::optional<std::string> answer = responder_(std::string_view(c.in).substr(0, end + 4));
    if (!answer || answer->empty()) return finish(c);
    c.out = std::move(*answer);
    c.writing = true;
  }

  void finish(Conn& c) {
    ::close(c.fd);
    c.fd = -1;
  }

  void dropFinished() {
    Clock::time_point now = Clock::now();
    for (Conn& c : conns_) {
      if (c.fd >= 0 && now >= c.deadline) finish(c);
    }
    std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
  }

  int listenFd_;
  int wakeFd_;
  int port_;
  Responder responder_;
  // Only the listener's thread touches these.
  std::vector<Conn> conns_;  // in the order they were accepted
  int spareFd_ = -1;         // given up to shed a connection when descriptors run out
  bool exhausted_ = false;   // warned about the running out, until the next accept
  Clock::time_point restUntil_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HealthListener> HealthListener::start(int port, Responder responder) {
  Result<int> fd = bindAll(port);
  if (fd.err) {
    console::error("健康检查监听错误,", fd.err);
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    console::error("健康检查监听错误,", "eventfd: " + text::errnoText(errno));
    ::close(fd.value);
    return nullptr;
  }
  return std::make_unique<Listener>(fd.value, wake, std::move(responder));
}

}  // namespace sdk
