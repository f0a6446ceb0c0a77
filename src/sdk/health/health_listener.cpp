// The listener behind the registry's TCP health check. Without a router it
// accepts and closes each connection at once; with one it reads a request
// head first, within a size and time bound so that a slow or silent client
// costs only its own connection, and writes the answer. Connections that
// hold a place without asking make room for newcomers, and running out of
// descriptors makes it shed connections, not spin.
//
// Cheap answers are made on this thread as soon as the head is read.
// Documents (the status document: megabytes for a thousand devices) are
// made by a DocumentBuilder and shared, so a crowd of requests costs one
// document, and none while the peers that asked for it have gone. What
// waits to be taken by slow peers is bounded in bytes.

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/health/health_listener.h"

#include "sdk/core/address.h"
#include "sdk/core/console.h"
#include "sdk/core/text.h"
#include "sdk/health/document_builder.h"
#include "sdk/health/http_answer.h"
#include "sdk/health/request_head.h"
#include "sdk/health/tls_stream.h"
#include "sdk/os/tcp_listener.h"
#include "sdk/os/wake.h"

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;
using Text = std::shared_ptr<const std::string>;
using os::Socket;

constexpr std::size_t kMaxHead = health::kMaxRequestHead;
// To send a whole head, and for a peer that has its answer to close.
constexpr std::chrono::milliseconds kConnDeadline{2000};
// The longest from a request to the last byte of its answer.
constexpr std::chrono::milliseconds kAnswerLimit{30000};
constexpr std::size_t kMaxConns = 64;
// Bytes handed to one connection per turn: a large document reaches its
// peer in slices, and the other connections get their turn in between.
constexpr std::size_t kSendSlice = std::size_t{256} << 10;
// How long accepting rests when descriptors run out and the spare one is
// gone too.
constexpr std::chrono::milliseconds kAcceptRest{100};

enum class Phase {
  handshaking,  // TLS, before the request head
  reading,      // the request head
  waiting,      // for its document
  writing,      // the answer
  closing,      // answer sent and our side shut: until the peer closes
};

struct Conn {
  Socket fd = os::kNoSocket;
  std::unique_ptr<health::TlsConn> tls;  // with service.tls
  short want = 0;                        // what TLS waits for, when not what the phase does
  Phase phase = Phase::reading;
  std::string in;
  std::string own;  // an answer of its own, or
  Text shared;      // a document shared with others
  std::string key;  // waiting: the document's key
  std::size_t sent = 0;
  Clock::time_point deadline;  // of the current phase
  Clock::time_point answerBy;  // the end of its last chance to be answered

  std::string_view answer() const { return shared ? std::string_view(*shared) : own; }
  bool open() const { return fd != os::kNoSocket; }
};

struct Cached {
  Text text;
  Clock::time_point started;
};

std::string tooLarge() {
  return httpAnswer(431, "Request Header Fields Too Large", "text/plain",
                    "request head larger than 8192 bytes\n");
}

std::string busy() {
  return httpAnswer(503, "Service Unavailable", "text/plain",
                    "too many answers waiting to be read, try again\n");
}

// A dual-stack socket on all interfaces (IPv4 only where IPv6 is off), or
// one on the address `bind` names.
Result<Socket> bindTo(const std::string& bind, int port) {
  std::string where = "listen tcp " + address::join(bind, std::to_string(port)) + ": ";
  std::optional<std::array<std::uint8_t, 16>> address;
  if (!bind.empty()) {
    address = os::parseAddress(bind);
    if (!address) return {os::kNoSocket, Error(where + "not an IP address")};
  }
  os::Listening l = os::listenOn(address, port);
  if (l.socket != os::kNoSocket) return {l.socket, {}};
  std::string why = text::errnoText(l.err);
  if (std::string_view(l.failedStep) == "socket") return {os::kNoSocket, Error("socket: " + why)};
  if (std::string_view(l.failedStep) == "bind") {
    return {os::kNoSocket, Error(where + "bind: " + why)};
  }
  return {os::kNoSocket, Error(where + why)};
}

// What a read or write through a connection gave besides bytes.
constexpr long kAgain = -1;   // nothing yet: poll for `Conn::want` (or the phase's event)
constexpr long kFailed = -2;  // the connection failed

struct Wakes {
  std::unique_ptr<os::Wake> stop = std::make_unique<os::Wake>();
  std::unique_ptr<os::Wake> ready = std::make_unique<os::Wake>();
};

class Listener final : public HealthListener {
 public:
  Listener(Socket fd, Wakes wakes, Options options)
      : listenFd_(fd),
        stop_(std::move(wakes.stop)),
        ready_(std::move(wakes.ready)),
        port_(os::boundPort(fd)),
        opt_(std::move(options)) {
    if (opt_.document) builder_ = std::make_unique<DocumentBuilder>(opt_.document, *ready_);
    thread_ = std::thread([this] { loop(); });
  }

  ~Listener() override { stop(); }

  void stop() override {
    if (!thread_.joinable()) return;
    stop_->signal();
    thread_.join();
    builder_.reset();
    os::closeSocket(listenFd_);
    listenFd_ = os::kNoSocket;
  }

  int port() const override { return port_; }

 private:
  void loop() {
    while (true) {
      const bool resting = Clock::now() < restUntil_;
      std::vector<os::PollEntry> fds = pollSet(resting);
      int rc = os::poll(fds.data(), fds.size(), timeoutMs(resting));
      if (rc < 0 && !os::interrupted(os::lastError())) break;
      if (fds[0].revents != 0) break;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (fds[i + 3].revents != 0) step(conns_[i]);
      }
      if (fds[1].revents != 0) takeDocuments();
      expire();
      if (fds[2].revents != 0) acceptSome();
    }
    for (Conn& c : conns_) os::closeSocket(c.fd);
    conns_.clear();
  }

  // The stop wake, the documents' wake, the listening socket, then one
  // entry per connection in the order of conns_. While accepting rests the
  // listening socket is not watched: its pending connection would wake the
  // poll at once, again and again.
  std::vector<os::PollEntry> pollSet(bool resting) const {
    std::vector<os::PollEntry> fds;
    fds.push_back(os::PollEntry{stop_->pollable(), os::kReadable, 0});
    fds.push_back(os::PollEntry{ready_->pollable(), os::kReadable, 0});
    fds.push_back(os::PollEntry{resting ? os::kNoSocket : listenFd_, os::kReadable, 0});
    for (const Conn& c : conns_) {
      const short ev = c.want != 0                 ? c.want
                       : c.phase == Phase::writing ? os::kWritable
                                                   : os::kReadable;
      fds.push_back(os::PollEntry{c.fd, ev, 0});
    }
    return fds;
  }

  int timeoutMs(bool resting) const {
    std::optional<Clock::time_point> first;
    auto consider = [&first](Clock::time_point t) { first = first ? std::min(*first, t) : t; };
    if (resting) consider(restUntil_);
    for (const Conn& c : conns_) consider(c.deadline);
    for (const auto& [key, doc] : cache_) consider(doc.started + opt_.documentAge);
    if (!first) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
  }

  // ---- accepting ----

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

  // With the cap reached, the oldest connection that has not asked yet
  // makes room, else the oldest one that has its answer and only waits for
  // its peer to close, else the oldest one waiting for a document: neither
  // idle connections nor a crowd asking for documents can lock a scraper
  // or the registry out. A request that came with the connection is read
  // at once, so a newcomer that asked is past reading before later
  // newcomers arrive.
  void admit(Socket fd) {
    if (!opt_.route) {
      os::closeSocket(fd);
      return;
    }
    std::erase_if(conns_, [](const Conn& c) { return !c.open(); });
    if (conns_.size() >= kMaxConns && !makeRoom()) {
      os::closeSocket(fd);
      return;
    }
    Conn c;
    c.fd = fd;
    if (opt_.tls) {
      c.tls = opt_.tls->wrap(fd);
      if (!c.tls) {
        os::closeSocket(fd);
        return;
      }
      c.phase = Phase::handshaking;
    }
    c.deadline = Clock::now() + kConnDeadline;
    c.answerBy = Clock::now() + kAnswerLimit;
    conns_.push_back(std::move(c));
    step(conns_.back());
    if (!conns_.back().open()) conns_.pop_back();
  }

  bool makeRoom() {
    for (Phase first : {Phase::handshaking, Phase::reading, Phase::closing, Phase::waiting}) {
      auto it = std::ranges::find_if(conns_, [first](const Conn& c) { return c.phase == first; });
      if (it != conns_.end()) {
        close(*it);
        conns_.erase(it);
        return true;
      }
    }
    return false;
  }

  // ---- one connection ----

  void step(Conn& c) {
    switch (c.phase) {
      case Phase::handshaking:
        return shake(c);
      case Phase::reading:
        return readHead(c);
      case Phase::waiting:
      case Phase::closing:
        if (peerGone(c)) close(c);
        return;
      case Phase::writing:
        return writeSome(c);
    }
  }

  // ---- bytes, plain or through TLS ----

  long receive(Conn& c, char* buf, std::size_t size) {
    if (!c.tls) {
      long n = os::recvSome(c.fd, buf, size);
      if (n >= 0) return n;
      const int err = os::lastError();
      return os::wouldBlock(err) || os::interrupted(err) ? kAgain : kFailed;
    }
    health::TlsConn::Io io = c.tls->read(buf, size);
    c.want = io.waitFor;
    if (io.n >= 0) return io.n;
    return io.waitFor != 0 ? kAgain : kFailed;
  }

  long transmit(Conn& c, const char* data, std::size_t size) {
    if (!c.tls) {
      long n = os::sendSome(c.fd, data, size);
      if (n > 0) return n;
      const int err = os::lastError();
      return n < 0 && (os::wouldBlock(err) || os::interrupted(err)) ? kAgain : kFailed;
    }
    health::TlsConn::Io io = c.tls->write(data, size);
    c.want = io.waitFor;
    if (io.n > 0) return io.n;
    return io.waitFor != 0 ? kAgain : kFailed;
  }

  // Reads and drops what the peer sends; true once it has closed its side
  // or the connection failed.
  bool peerGone(Conn& c) {
    char buf[2048];
    for (std::size_t dropped = 0; dropped < kMaxHead; dropped += sizeof buf) {
      long n = receive(c, buf, sizeof buf);
      if (n == kAgain) return false;
      if (n <= 0) return true;
    }
    return false;
  }

  void shake(Conn& c) {
    health::TlsConn::Io io = c.tls->handshake();
    c.want = io.waitFor;
    if (io.n > 0) {
      c.phase = Phase::reading;
      return readHead(c);
    }
    if (io.waitFor == 0) close(c);
  }

  // TLS may hold decrypted bytes the socket no longer shows, so it is
  // read until it has none; a plain socket once per turn.
  void readHead(Conn& c) {
    char buf[2048];
    do {
      long n = receive(c, buf, sizeof buf);
      if (n == kAgain) return;
      if (n <= 0) return close(c);
      const std::size_t scanned = c.in.size();
      c.in.append(buf, static_cast<std::size_t>(n));
      const health::HeadScan head = health::scanHead(c.in, scanned);
      if (head.state == health::HeadState::incomplete) continue;
      return answerHead(c, head);
    } while (c.tls && c.tls->buffered());
  }

  void answerHead(Conn& c, const health::HeadScan& head) {
    if (head.state == health::HeadState::tooLarge) return reply(c, tooLarge());
    c.in.resize(head.size);
    ListenerReply r = opt_.route(c.in);
    c.in = std::string();
    if (r.document) return ask(c, *r.document);
    if (r.text.empty()) return close(c);
    reply(c, std::move(r.text));
  }

  // A document request: the shared document when one is young enough,
  // else a place among those waiting for the next one. A peer that has
  // already gone asks for nothing, and a new document that would not fit
  // beside the answers held (judged by the size of the last one) is not
  // made.
  void ask(Conn& c, const std::string& key) {
    if (!builder_ || peerGone(c)) return close(c);
    auto cached = cache_.find(key);
    if (cached != cache_.end() && Clock::now() - cached->second.started < opt_.documentAge) {
      return send(c, cached->second.text);
    }
    // Others waiting for it means it is queued, being made or made and
    // not yet taken.
    const bool wanted = awaited(key);
    if (!wanted && heldBytes() + lastDocumentSize_ > opt_.heldAnswerLimit) {
      return reply(c, busy());
    }
    c.phase = Phase::waiting;
    c.key = key;
    c.deadline = c.answerBy;
    if (!wanted) builder_->want(key);
  }

  void reply(Conn& c, std::string text) {
    c.own = std::move(text);
    c.shared.reset();
    startWriting(c);
  }

  void send(Conn& c, Text text) {
    c.own.clear();
    c.shared = std::move(text);
    startWriting(c);
  }

  void startWriting(Conn& c) {
    c.phase = Phase::writing;
    c.key.clear();
    c.sent = 0;
    c.deadline = std::min(Clock::now() + opt_.writeStall, c.answerBy);
    writeSome(c);
  }

  void writeSome(Conn& c) {
    std::string_view out = c.answer();
    std::size_t slice = std::min(out.size() - c.sent, kSendSlice);
    long n = transmit(c, out.data() + c.sent, slice);
    if (n == kAgain) return;
    if (n <= 0) return close(c);
    c.sent += static_cast<std::size_t>(n);
    c.deadline = std::min(Clock::now() + opt_.writeStall, c.answerBy);
    if (c.sent < out.size()) return;
    // Closing with the rest of a request unread would reset the
    // connection, and the peer could lose the answer with it: our side is
    // shut first, and the socket closed once the peer has closed too.
    c.own = std::string();
    c.shared.reset();
    if (c.tls) c.tls->closeNotify();
    c.want = 0;
    if (!os::shutdownSend(c.fd)) return close(c);
    c.phase = Phase::closing;
    c.deadline = Clock::now() + kConnDeadline;
  }

  void close(Conn& c) {
    c.tls.reset();
    os::closeSocket(c.fd);
    c.fd = os::kNoSocket;
    c.shared.reset();
    if (c.phase == Phase::waiting && !awaited(c.key)) builder_->drop(c.key);
  }

  // Whether an open connection waits for the document of `key`.
  bool awaited(const std::string& key) const {
    return std::ranges::any_of(conns_, [&key](const Conn& c) {
      return c.open() && c.phase == Phase::waiting && c.key == key;
    });
  }

  void expire() {
    Clock::time_point now = Clock::now();
    for (Conn& c : conns_) {
      if (c.open() && now >= c.deadline) close(c);
    }
    std::erase_if(conns_, [](const Conn& c) { return !c.open(); });
    std::erase_if(cache_,
                  [&](const auto& kv) { return now - kv.second.started >= opt_.documentAge; });
  }

  // ---- documents ----

  // Hands each made document to those waiting for it and keeps it for the
  // next requests, unless it would take the answers held beyond their
  // bound: then they get 503 and it is let go, and so do those waiting
  // for documents not made yet, which would not fit either.
  void takeDocuments() {
    ready_->clear();
    for (DocumentBuilder::Made& m : builder_->take()) {
      lastDocumentSize_ = m.text->size();
      bool fits = heldBytes() + m.text->size() <= opt_.heldAnswerLimit;
      if (fits) cache_[m.key] = Cached{m.text, m.started};
      for (Conn& c : conns_) {
        if (!c.open() || c.phase != Phase::waiting || c.key != m.key) continue;
        if (fits) {
          send(c, m.text);
        } else {
          reply(c, busy());
        }
      }
    }
    if (heldBytes() + lastDocumentSize_ > opt_.heldAnswerLimit) refuseWaiting();
  }

  void refuseWaiting() {
    for (Conn& c : conns_) {
      if (!c.open() || c.phase != Phase::waiting) continue;
      builder_->drop(c.key);
      reply(c, busy());
    }
  }

  // The bytes of answers held until peers take them, and of the documents
  // kept for further requests; each shared document once.
  std::size_t heldBytes() const {
    std::vector<const std::string*> seen;
    std::size_t held = 0;
    auto count = [&](const Text& t) {
      if (!t || std::ranges::find(seen, t.get()) != seen.end()) return;
      seen.push_back(t.get());
      held += t->size();
    };
    for (const auto& [key, doc] : cache_) count(doc.text);
    for (const Conn& c : conns_) {
      count(c.shared);
      held += c.own.size();
    }
    return held;
  }

  Socket listenFd_;
  std::unique_ptr<os::Wake> stop_;
  std::unique_ptr<os::Wake> ready_;  // a document is made
  int port_;
  Options opt_;
  std::unique_ptr<DocumentBuilder> builder_;
  // Only the listener's thread touches these.
  std::vector<Conn> conns_;              // in the order they were accepted
  std::map<std::string, Cached> cache_;  // the young documents, by key
  std::size_t lastDocumentSize_ = 0;
  os::SpareDescriptor spare_;  // given up to shed a connection when descriptors run out
  bool exhausted_ = false;     // warned about the running out, until the next accept
  Clock::time_point restUntil_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HealthListener> HealthListener::start(int port, Options options) {
  Result<Socket> fd = bindTo(options.bind, port);
  if (fd.err) {
    console::error("健康检查监听错误,", fd.err);
    return nullptr;
  }
  Wakes wakes;
  int err = wakes.stop->open();
  if (err == 0) err = wakes.ready->open();
  if (err != 0) {
    console::error("健康检查监听错误,", "eventfd: " + text::errnoText(err));
    os::closeSocket(fd.value);
    return nullptr;
  }
  return std::make_unique<Listener>(fd.value, std::move(wakes), std::move(options));
}

std::unique_ptr<HealthListener> HealthListener::start(int port, Responder responder) {
  Options o;
  if (responder) {
    o.route = [r = std::move(responder)](std::string_view head) {
      return ListenerReply{r(head).value_or(std::string()), std::nullopt};
    };
  }
  return start(port, std::move(o));
}

}  // namespace sdk
