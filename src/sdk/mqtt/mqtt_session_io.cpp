// The MQTT client's I/O thread: the bounded connect, the CONNACK, and then
// reading and the keep-alive while connected. The flush that publishers
// run under the connection's lock lives here too, since it keeps the
// keep-alive going while a write waits.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "sdk/core/text.h"
#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/mqtt/mqtt_session.h"
#include "sdk/os/error_text.h"
#include "sdk/os/socket.h"
#include "sdk/os/stream_write.h"

namespace sdk {
namespace {

constexpr const char* kPingLost = "pingresp not received, disconnecting";
constexpr int kSendSliceMs = 50;
constexpr std::size_t kCopyLimit = std::size_t{16} * 1024;
// Packets per sendmsg of a gathered write (the kernel takes up to 1024).
constexpr std::size_t kMaxGather = 64;

int msUntil(std::chrono::steady_clock::time_point t) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now())
          .count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
}

// The one place where the publish path hands bytes to the socket.
long sendSome(int sock, const os::ConstBuffer* iov, std::size_t count) {
  return os::writeVector(static_cast<os::Socket>(sock), iov, count);
}

}  // namespace

Error MosquittoSession::errorOf(int rc, int savedErrno) const {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return Error(text::errnoText(savedErrno));
    case MOSQ_ERR_EAI:
      return Error(os::lookupErrorText(savedErrno));
    case MOSQ_ERR_KEEPALIVE:
      return Error(kPingLost);
    default:
      return Error(mosquitto_strerror(rc));
  }
}

void MosquittoSession::setPhase(Phase p, Error e) {
  std::lock_guard lk(phaseMu_);
  phase_ = p;
  phaseErr_ = std::move(e);
  phaseCv_.notify_all();
}

void MosquittoSession::ioMain() {
  Error e = dial();
  if (!e) {
    setPhase(Phase::AwaitingConnack);
    e = awaitConnack();
  }
  if (e) {
    setPhase(Phase::Failed, std::move(e));
    return;
  }
  blockingWrites();
  state_ = State::Connected;
  setPhase(Phase::Ready);
  serve();
}

// Once connected the socket blocks, with a short send time-out: when the
// broker is the bottleneck a PUBLISH then costs one system call that waits
// in the kernel, instead of a failed write, a poll and a second write. The
// time-out hands control back often enough for the keep-alive, a stop and
// the disconnect's quiesce time. libmosquitto's reads only run when poll
// has seen data, so they do not wait either.
void MosquittoSession::blockingWrites() {
  int fd = mosquitto_socket(mosq_.get());
  if (fd >= 0) os::blockWithSendTimeout(static_cast<os::Socket>(fd), kSendSliceMs);
}

Error MosquittoSession::dial() {
  int rc = mosquitto_connect(mosq_.get(), opts_.host.c_str(), static_cast<int>(opts_.port),
                             opts_.keepAliveSec);
  int savedErrno = errno;
  if (rc == MOSQ_ERR_SUCCESS) return {};
  return Error("dial tcp " + dialTarget() + ": " + errorOf(rc, savedErrno).text());
}

Error MosquittoSession::awaitConnack() {
  auto deadline = Clock::now() + std::chrono::seconds(opts_.connectTimeoutSec);
  mosquitto* m = mosq_.get();
  std::unique_lock lk(io_);
  while (connack_ < 0) {
    int sock = mosquitto_socket(m);
    if (sock < 0) return Error(mosquitto_strerror(MOSQ_ERR_NO_CONN));
    if (Clock::now() >= deadline) {
      return Error("mqtt: no CONNACK from " + dialTarget() + " within " +
                   std::to_string(opts_.connectTimeoutSec) + " s");
    }
    os::PollEntry pfd{
        static_cast<os::Socket>(sock),
        static_cast<short>(os::kReadable | (mosquitto_want_write(m) ? os::kWritable : 0)), 0};
    lk.unlock();
    int n = os::poll(&pfd, 1, msUntil(deadline));
    lk.lock();
    if (n <= 0) continue;
    if ((pfd.revents & (os::kWritable | os::kFailed)) && mosquitto_want_write(m)) {
      int rc = mosquitto_loop_write(m, 1);
      if (rc != MOSQ_ERR_SUCCESS) return errorOf(rc, errno);
    }
    if (pfd.revents & (os::kReadable | os::kFailed)) {
      int rc = mosquitto_loop_read(m, 1);
      int savedErrno = errno;
      if (connack_ >= 0) break;
      if (rc != MOSQ_ERR_SUCCESS) return errorOf(rc, savedErrno);
    }
  }
  if (connack_ != 0) return Error(mosquitto_connack_string(connack_));
  return {};
}

void MosquittoSession::serve() {
  mosquitto* m = mosq_.get();
  while (!stopping_) {
    os::PollEntry fds[2];
    int timeout;
    {
      std::lock_guard lk(io_);
      if (state_.load() != State::Connected) return;
      fds[0] = {static_cast<os::Socket>(mosquitto_socket(m)), os::kReadable, 0};
      fds[1] = {stop_.pollable(), os::kReadable, 0};
      timeout = pollTimeoutMs();
    }
    int n = os::poll(fds, 2, timeout);
    if (stopping_) return;
    std::lock_guard lk(io_);
    if (state_.load() != State::Connected) return;
    Error e;
    if (n > 0 && fds[0].revents) e = readLocked();
    if (!e) e = keepAliveLocked();
    if (!e && mosquitto_want_write(m)) e = flushLocked(Clock::time_point::max(), true);
    if (e) {
      lostLocked(e);
      return;
    }
  }
}

int MosquittoSession::pollTimeoutMs() const {
  int timeout = std::max(1, opts_.checkIntervalMs);
  if (pingOutstanding_) {
    timeout = std::min(timeout, msUntil(pingSentAt_ + std::chrono::seconds(opts_.pingTimeoutSec)));
  }
  return timeout;
}

void MosquittoSession::onConnect(mosquitto*, void* self, int rc) {
  static_cast<MosquittoSession*>(self)->connack_ = rc;
}

// libmosquitto tells of its PINGREQ and PINGRESP only through its log. The
// callback is installed only around the reads and keep-alive checks, so a
// publish never pays for the formatting of a log line.
void MosquittoSession::onLog(mosquitto*, void* self, int, const char* text) {
  auto* s = static_cast<MosquittoSession*>(self);
  switch (mqtt::pingLogOf(text)) {
    case mqtt::PingLog::Sent:
      s->pingOutstanding_ = true;
      s->pingSentAt_ = Clock::now();
      break;
    case mqtt::PingLog::Answered:
      s->pingOutstanding_ = false;
      break;
    case mqtt::PingLog::None:
      break;
  }
}

void MosquittoSession::watchPings(bool on) {
  mosquitto_log_callback_set(mosq_.get(), on ? &MosquittoSession::onLog : nullptr);
}

Error MosquittoSession::readLocked() {
  watchPings(true);
  int rc = mosquitto_loop_read(mosq_.get(), 1);
  int savedErrno = errno;
  watchPings(false);
  if (rc != MOSQ_ERR_SUCCESS) return errorOf(rc, savedErrno);
  return {};
}

// PINGREQ after keepAliveSec without traffic either way (libmosquitto's own
// rule, run by loop_misc), and the connection counts as lost when that
// PINGREQ stays unanswered for pingTimeoutSec. libmosquitto alone would wait
// a whole keep-alive period for the PINGRESP.
Error MosquittoSession::pingOverdueLocked() const {
  if (pingOutstanding_ &&
      Clock::now() - pingSentAt_ >= std::chrono::seconds(opts_.pingTimeoutSec)) {
    return Error(kPingLost);
  }
  return {};
}

Error MosquittoSession::keepAliveLocked() {
  if (Error e = pingOverdueLocked()) return e;
  watchPings(true);
  int rc = mosquitto_loop_misc(mosq_.get());
  int savedErrno = errno;
  watchPings(false);
  if (rc != MOSQ_ERR_SUCCESS) return errorOf(rc, savedErrno);
  return {};
}

// One PUBLISH (QoS 0, not retained) written whole.
Error MosquittoSession::writePublishLocked(std::string_view topic, std::string_view payload) {
  unsigned char head[mqtt::kMaxPublishHeader];
  const std::size_t n = mqtt::encodePublishHead(topic, payload.size(), head);
  if (n == 0) return Error(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE));
  // A small packet goes out as one buffer (the kernel's cheapest path);
  // a large payload is not copied.
  os::ConstBuffer iov[3];
  std::size_t parts = 0;
  if (payload.size() <= kCopyLimit) {
    packet_.assign(reinterpret_cast<const char*>(head), n).append(topic).append(payload);
    iov[parts++] = {packet_.data(), packet_.size()};
  } else {
    iov[parts++] = {head, n};
    iov[parts++] = {topic.data(), topic.size()};
    iov[parts++] = {payload.data(), payload.size()};
  }
  std::size_t sent = 0;
  return writeAllLocked(iov, parts, sent);
}

// Packets go out kMaxGather at a time, one buffer each; after a failed write
// only the packets whose every byte went out count as written.
std::size_t MosquittoSession::writePacketsLocked(std::span<const std::string_view> packets,
                                                 Error& err) {
  os::ConstBuffer iov[kMaxGather];
  std::size_t done = 0;
  while (done < packets.size()) {
    const std::size_t n = std::min(kMaxGather, packets.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {packets[done + i].data(), packets[done + i].size()};
    }
    std::size_t sent = 0;
    err = writeAllLocked(iov, n, sent);
    if (err) {
      for (std::size_t i = 0; i < n && sent >= packets[done].size(); ++i) {
        sent -= packets[done].size();
        ++done;
      }
      return done;
    }
    done += n;
  }
  return done;
}

// Bytes written whole, in order; `sent` counts what went out, also when an
// error stops the write. While the socket takes nothing, what the broker
// sends is still read; nothing else may be written in the middle of a
// packet, so a PINGREQ cannot go out then. A socket that takes nothing for a
// keep-alive period plus the ping time-out counts as a PINGREQ that was
// queued and never answered.
Error MosquittoSession::writeAllLocked(os::ConstBuffer* iov, std::size_t count, std::size_t& sent) {
  if (mosquitto_want_write(mosq_.get())) {
    if (Error e = flushLocked(Clock::time_point::max(), true)) return e;
  }
  const auto stallLimit = std::chrono::seconds(opts_.keepAliveSec + opts_.pingTimeoutSec);
  std::optional<Clock::time_point> stalledSince;
  while (true) {
    int sock = mosquitto_socket(mosq_.get());
    if (sock < 0) return Error(mosquitto_strerror(MOSQ_ERR_NO_CONN));
    long w = sendSome(sock, iov, count);
    if (w > 0) {
      auto done = static_cast<std::size_t>(w);
      sent += done;
      while (count > 0 && done >= iov[0].size) {
        done -= iov[0].size;
        ++iov;
        --count;
      }
      if (count == 0) return {};
      iov[0].data = static_cast<const char*>(iov[0].data) + done;
      iov[0].size -= done;
      stalledSince.reset();
      continue;
    }
    const int err = w < 0 ? os::lastError() : 0;
    if (w < 0 && os::interrupted(err)) continue;
    if (w < 0 && !os::wouldBlock(err)) return Error(text::errnoText(err));
    if (stopping_) return Error("Not Connected");
    if (Error e = pingOverdueLocked()) return e;
    if (!stalledSince) stalledSince = Clock::now();
    if (Clock::now() - *stalledSince >= stallLimit) return Error(kPingLost);
    os::PollEntry fds[2] = {{static_cast<os::Socket>(sock), os::kWritable | os::kReadable, 0},
                            {stop_.pollable(), os::kReadable, 0}};
    int n2 = os::poll(fds, 2, pollTimeoutMs());
    if (n2 > 0 && (fds[0].revents & os::kReadable)) {
      if (Error e = readLocked()) return e;
    }
  }
}

Error MosquittoSession::flushLocked(Clock::time_point deadline, bool stoppable) {
  mosquitto* m = mosq_.get();
  while (mosquitto_want_write(m)) {
    if (stoppable && stopping_) return Error("Not Connected");
    int sock = mosquitto_socket(m);
    if (sock < 0) return Error(mosquitto_strerror(MOSQ_ERR_NO_CONN));
    if (Clock::now() >= deadline) return Error("mqtt: write not done in time");
    os::PollEntry fds[2] = {{static_cast<os::Socket>(sock), os::kWritable | os::kReadable, 0},
                            {stop_.pollable(), os::kReadable, 0}};
    int timeout = std::min(pollTimeoutMs(), msUntil(deadline));
    int n = os::poll(fds, stoppable ? 2 : 1, timeout);
    if (n < 0 && !os::interrupted(os::lastError())) return Error(text::errnoText(os::lastError()));
    short re = fds[0].revents;
    if (re & (os::kWritable | os::kFailed)) {
      int rc = mosquitto_loop_write(m, 1);
      if (rc != MOSQ_ERR_SUCCESS) return errorOf(rc, errno);
    }
    if ((re & os::kReadable) && mosquitto_socket(m) >= 0) {
      if (Error e = readLocked()) return e;
    }
    if (n == 0 && stoppable) {
      if (Error e = keepAliveLocked()) return e;
    }
  }
  return {};
}

}  // namespace sdk
