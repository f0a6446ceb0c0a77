// The listener behind the registry's TCP health check. Without a responder
// it accepts and closes each connection at once; with one it reads a
// request head first, within a size and time bound so that a slow or
// silent client costs only its own connection, and writes the answer.
// Connections that hold a place without asking make room for newcomers,
// and running out of descriptors makes it shed connections, not spin.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "sdk/health/health_listener.h"

#include "sdk/core/console.h"
#include "sdk/core/text.h"
#include "sdk/os/tcp_listener.h"
#include "sdk/os/wake.h"

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 8192;
constexpr std::chrono::milliseconds kConnDeadline{2000};
constexpr std::size_t kMaxConns = 64;
// How long accepting rests when descriptors run out and the spare one is
// gone too.
constexpr std::chrono::milliseconds kAcceptRest{100};

using os::Socket;

struct Conn {
  Socket fd = os::kNoSocket;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool writing = false;
  Clock::time_point deadline;
};

// A dual-stack socket on all interfaces, or IPv4 only where IPv6 is off.
Result<Socket> bindAll(int port) {
  os::Listening l = os::listenAll(port);
  if (l.socket != os::kNoSocket) return {l.socket, {}};
  std::string why = text::errnoText(l.err);
  if (std::string_view(l.failedStep) == "socket") return {os::kNoSocket, Error("socket: " + why)};
  std::string where = "listen tcp :" + std::to_string(port) + ": ";
  if (std::string_view(l.failedStep) == "bind") {
    return {os::kNoSocket, Error(where + "bind: " + why)};
  }
  return {os::kNoSocket, Error(where + why)};
}

class Listener final : public HealthListener {
 public:
  Listener(Socket fd, std::unique_ptr<os::Wake> wake, Responder responder)
      : listenFd_(fd),
        wake_(std::move(wake)),
        port_(os::boundPort(fd)),
        responder_(std::move(responder)) {
    thread_ = std::thread([this] { loop(); });
  }

  ~Listener() override { stop(); }

  void stop() override {
    if (!thread_.joinable()) return;
    wake_->signal();
    thread_.join();
    os::closeSocket(listenFd_);
    listenFd_ = os::kNoSocket;
  }

  int port() const override { return port_; }

 private:
  void loop() {
    while (true) {
      std::vector<os::PollEntry> fds;
      fds.push_back(os::PollEntry{wake_->pollable(), os::kReadable, 0});
      // While accepting rests the listening socket is not watched: its
      // pending connection would wake the poll at once, again and again.
      bool resting = Clock::now() < restUntil_;
      fds.push_back(os::PollEntry{resting ? os::kNoSocket : listenFd_, os::kReadable, 0});
      for (const Conn& c : conns_) {
        fds.push_back(os::PollEntry{c.fd, c.writing ? os::kWritable : os::kReadable, 0});
      }
      int rc = os::poll(fds.data(), fds.size(), timeoutMs(resting));
      if (rc < 0 && !os::interrupted(os::lastError())) break;
      if (fds[0].revents != 0) break;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (fds[i + 2].revents != 0) step(conns_[i]);
      }
      dropFinished();
      if (fds[1].revents != 0) acceptSome();
    }
    for (Conn& c : conns_) os::closeSocket(c.fd);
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
      int err = 0;
      Socket fd = os::acceptConnection(listenFd_, err);
      if (fd != os::kNoSocket) {
        exhausted_ = false;
        spare_.take();
        admit(fd);
        continue;
      }
      if (os::interrupted(err) || os::connectionAborted(err)) continue;
      if (os::outOfResources(err)) {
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
    if (spare_.held()) {
      spare_.release();
      int ignored = 0;
      Socket fd = os::acceptConnection(listenFd_, ignored);
      os::closeSocket(fd);
      spare_.take();
      if (fd != os::kNoSocket && spare_.held()) return true;
    }
    restUntil_ = Clock::now() + kAcceptRest;
    return false;
  }

  // With the cap reached, the oldest connection that has not been answered
  // yet makes room: idle connections cannot lock a scraper or the registry
  // out. A request that came with the connection is read at once, so a
  // newcomer that asked is past reading before later newcomers arrive.
  void admit(Socket fd) {
    if (!responder_) {
      os::closeSocket(fd);
      return;
    }
    if (conns_.size() >= kMaxConns) {
      auto oldest =
          std::find_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.writing; });
      if (oldest == conns_.end()) {
        os::closeSocket(fd);
        return;
      }
      os::closeSocket(oldest->fd);
      conns_.erase(oldest);
    }
    conns_.push_back(Conn{fd, {}, {}, 0, false, Clock::now() + kConnDeadline});
    step(conns_.back());
    if (conns_.back().fd == os::kNoSocket) conns_.pop_back();
  }

  // Reads or writes what the connection is ready for; a finished or failed
  // connection gets kNoSocket after it is closed.
  void step(Conn& c) {
    if (c.writing) {
      long n = os::sendSome(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      if (n < 0 && os::wouldBlock(os::lastError())) return;
      if (n <= 0 || c.sent == c.out.size()) finish(c);
      return;
    }
    char buf[2048];
    long n = os::recvSome(c.fd, buf, sizeof buf);
    if (n < 0 && os::wouldBlock(os::lastError())) return;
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
    os::closeSocket(c.fd);
    c.fd = os::kNoSocket;
  }

  void dropFinished() {
    Clock::time_point now = Clock::now();
    for (Conn& c : conns_) {
      if (c.fd != os::kNoSocket && now >= c.deadline) finish(c);
    }
    std::erase_if(conns_, [](const Conn& c) { return c.fd == os::kNoSocket; });
  }

  Socket listenFd_;
  std::unique_ptr<os::Wake> wake_;
  int port_;
  Responder responder_;
  // Only the listener's thread touches these.
  std::vector<Conn> conns_;    // in the order they were accepted
  os::SpareDescriptor spare_;  // given up to shed a connection when descriptors run out
  bool exhausted_ = false;     // warned about the running out, until the next accept
  Clock::time_point restUntil_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HealthListener> HealthListener::start(int port, Responder responder) {
  Result<Socket> fd = bindAll(port);
  if (fd.err) {
    console::error("健康检查监听错误,", fd.err);
    return nullptr;
  }
  auto wake = std::make_unique<os::Wake>();
  if (int err = wake->open()) {
    console::error("健康检查监听错误,", "eventfd: " + text::errnoText(err));
    os::closeSocket(fd.value);
    return nullptr;
  }
  return std::make_unique<Listener>(fd.value, std::move(wake), std::move(responder));
}

}  // namespace sdk
