// Dialing the AMQP broker and publishing on pooled channels.

#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "sdk/amqp/amqp_session.h"
#include "sdk/amqp/amqp_tls.h"
#include "sdk/core/text.h"
#include "sdk/os/tcp_connect.h"

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeartbeatSec = 10;
constexpr int kFrameMax = 131072;
// Asked for when dialing; rabbitmq-c takes the broker's limit when that is
// lower and this one when the broker sets none.
constexpr int kChannelMax = 2047;
constexpr int kPoolMax = 64;
constexpr std::chrono::seconds kDialLimit{30};
constexpr timeval kRpcLimit{30, 0};

struct ConnDeleter {
  void operator()(amqp_connection_state_t c) const { amqp_destroy_connection(c); }
};
using ConnPtr = std::unique_ptr<amqp_connection_state_t_, ConnDeleter>;

timeval timevalUntil(Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - Clock::now()).count();
  us = std::max<long long>(us, 1);
  return timeval{static_cast<decltype(timeval{}.tv_sec)>(us / 1000000),
                 static_cast<decltype(timeval{}.tv_usec)>(us % 1000000)};
}

// The host for error texts. A password holding unencoded URL characters
// can end up in the host part of the parse, so anything unusual is withheld.
std::string safeHost(const char* host) {
  std::string h = host ? host : "";
  bool plain = !h.empty() && std::all_of(h.begin(), h.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
  });
  return plain ? h : "(host withheld)";
}

// rabbitmq-c's own connect reports every failure as "a socket error
// occurred"; this one says which. The socket is set up as rabbitmq-c sets up
// its own.
int connectTcp(const char* host, int port, Clock::time_point deadline, std::string& why) {
  os::TcpDialed d = os::dialTcp(host, port, deadline);
  if (d.socket == os::kNoSocket) {
    why = d.timedOut ? "i/o timeout" : d.why;
    return -1;
  }
  // rabbitmq-c keeps the socket as an int on every system.
  return static_cast<int>(d.socket);
}

Error loginError(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    return Error(std::string("amqp handshake: ") + amqp_error_string2(r.library_error));
  }
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    return Error(ErrorCode::Refused, amqpException(m->reply_code, m->reply_text));
  }
  return Error("amqp handshake: unexpected reply from the broker");
}

}  // namespace

std::string amqpException(int code, amqp_bytes_t text) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" +
         std::string(static_cast<const char*>(text.bytes), text.len) + "\"";
}

namespace {

// Each send waits for its confirms at once; await hands the results on.
class SyncPipe final : public AmqpPipe {
 public:
  explicit SyncPipe(AmqpConnection& c) : c_(c) {}
  std::size_t send(std::string_view exchange, std::span<const AmqpMessage> messages,
                   Error& err) override {
    const std::size_t n = c_.publishAll(exchange, messages, err);
    sends_.emplace_back(n, err);
    return n;
  }
  std::size_t await(Error& err) override {
    if (sends_.empty()) return 0;
    const std::pair<std::size_t, Error> s = sends_.front();
    sends_.pop_front();
    err = s.second;
    return s.first;
  }

 private:
  AmqpConnection& c_;
  std::deque<std::pair<std::size_t, Error>> sends_;
};

}  // namespace

std::unique_ptr<AmqpPipe> AmqpConnection::openPipe() {
  return std::make_unique<SyncPipe>(*this);
}

// Error texts never echo the URL: it carries the password.
Result<std::unique_ptr<AmqpConnection>> AmqpConnection::dial(const std::string& url,
                                                             LostHandler onLost, const AmqpTls& tls,
                                                             bool confirms, bool persistent) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return {nullptr, Error("amqp: the URL holds a blank or a control character")};
  }
  std::string buf = url;  // parsed in place
  amqp_connection_info ci;
  if (amqp_parse_url(buf.data(), &ci) != AMQP_STATUS_OK) {
    return {nullptr, Error("amqp: the URL does not parse")};
  }
  if (ci.ssl) return {nullptr, Error("amqp: TLS (amqps) is not supported")};
  const char* vhost = (ci.vhost && *ci.vhost) ? ci.vhost : "/";
  const std::string target = safeHost(ci.host) + ":" + std::to_string(ci.port);

  auto deadline = Clock::now() + kDialLimit;
  ConnPtr conn(amqp_new_connection());
  if (!conn) return {nullptr, Error("amqp: out of memory")};
  if (tls.on) {
    if (Error e = openTlsSocket(conn.get(), ci.host, ci.port, tls, deadline, target)) {
      return {nullptr, e};
    }
  } else {
    amqp_socket_t* sock = amqp_tcp_socket_new(conn.get());
    if (!sock) return {nullptr, Error("amqp: out of memory")};
    std::string why;
    int fd = connectTcp(ci.host, ci.port, deadline, why);
    if (fd < 0) return {nullptr, Error("dial tcp " + target + ": " + why)};
    amqp_tcp_socket_set_sockfd(sock, fd);  // owned by the connection from here
  }
  timeval tv = timevalUntil(deadline);
  amqp_set_handshake_timeout(conn.get(), &tv);
  amqp_rpc_reply_t r = amqp_login(conn.get(), vhost, kChannelMax, kFrameMax, kHeartbeatSec,
                                  AMQP_SASL_METHOD_PLAIN, ci.user, ci.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return {nullptr, loginError(r)};
  amqp_set_rpc_timeout(conn.get(), &kRpcLimit);
  int heartbeat = amqp_get_heartbeat(conn.get());
  return {std::make_unique<RabbitSession>(conn.release(), heartbeat, std::move(onLost), tls.on,
                                          confirms, persistent),
          {}};
}

RabbitSession::RabbitSession(amqp_connection_state_t conn, int heartbeatSec, LostHandler onLost,
                             bool tls, bool confirms, bool persistent)
    : conn_(conn),
      heartbeatSec_(heartbeatSec),
      tls_(tls),
      persistent_(persistent),
      confirms_(confirms),
      onLost_(std::move(onLost)) {
  int channelMax = amqp_get_channel_max(conn_);
  poolMax_ = std::min(kPoolMax, channelMax > 0 ? channelMax : 65535);
  channels_.assign(static_cast<std::size_t>(poolMax_) + 1, kUnopened);
  confirmed_.resize(channels_.size());
  // Without a stop wake the thread still ends within its poll period.
  (void)stop_.open();
  ioThread_ = std::thread([this] { serve(); });
}

RabbitSession::~RabbitSession() {
  stopThread();
  if (lostThread_.joinable()) lostThread_.join();
  amqp_destroy_connection(conn_);
}

void RabbitSession::stopThread() {
  if (stopping_.exchange(true)) return;
  if (stop_.pollable() != os::kNoSocket) stop_.signal();
  if (ioThread_.joinable()) ioThread_.join();
}

Error RabbitSession::closedError() const {
  return Error("amqp: the connection is closed" +
               (closeReason_.empty() ? std::string() : ": " + closeReason_));
}

Error RabbitSession::close() {
  stopThread();
  MutexLock lk(io_);
  if (closed_) return closedError();
  amqp_connection_close_t req{};
  req.reply_code = AMQP_REPLY_SUCCESS;
  req.reply_text = amqp_cstring_bytes("kthxbai");
  amqp_method_number_t replies[] = {AMQP_CONNECTION_CLOSE_OK_METHOD, 0};
  amqp_rpc_reply_t r = amqp_simple_rpc(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, replies, &req);
  Error e;
  if (r.reply_type != AMQP_RESPONSE_NORMAL) e = rpcErrorLocked(r);
  markClosedLocked("closed by the client");
  return e;
}

// A publisher gets the channel it had last time while that one is idle, and
// a channel of its own while the pool can grow: the broker keeps the order
// of messages within a channel only, so a device's sender that stays on one
// channel has its points arrive in the order it wrote them.
Error RabbitSession::acquire(amqp_channel_t& ch) {
  thread_local const RabbitSession* lastSession = nullptr;
  thread_local amqp_channel_t last = 0;
  MutexLock lk(poolMu_);
  poolCv_.wait(poolMu_, [this]() REQUIRES(poolMu_) {
    return !idle_.empty() || created_ < poolMax_ || closed_;
  });
  auto mine = lastSession == this ? std::find(idle_.begin(), idle_.end(), last) : idle_.end();
  if (mine != idle_.end()) {
    ch = *mine;
    idle_.erase(mine);
  } else if (created_ < poolMax_ && !closed_) {
    ch = static_cast<amqp_channel_t>(++created_);
  } else if (!idle_.empty()) {
    ch = idle_.back();
    idle_.pop_back();
  } else {
    return Error("amqp: the connection is closed");
  }
  lastSession = this;
  last = ch;
  return {};
}

void RabbitSession::release(amqp_channel_t ch) {
  MutexLock lk(poolMu_);
  idle_.push_back(ch);
  poolCv_.notifyOne();
}

}  // namespace sdk
