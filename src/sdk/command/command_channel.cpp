// The command-channel task: the connect loop that dials the gateway again
// whenever a dial fails or a connection ends, and the request loop that
// serves one connection a request at a time.

#include "sdk/command/command_channel.h"

#include <exception>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "sdk/command/command_codec.h"
#include "sdk/command/ws_connection.h"
#include "sdk/core/console.h"
#include "sdk/core/mutex.h"
#include "sdk/core/url.h"

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kShortWaitFailures = 5;
// Messages from this size on are followed by handing freed memory back to
// the system: the allocator would keep it for the life of the process.
constexpr std::size_t kLargeMessage = std::size_t{1} << 20;

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The pace of redials after connections that end at once. A gateway that
// ends every connection right away (an undecodable greeting, a close) would
// otherwise be dialled thousands of times a second. The first few such
// redials go out at once, as after any ended connection; from then on each
// dial waits until `gap` has passed since the one before. A connection that
// lives `gap` or answers a request ends the storm. The waits after failed
// dials are the connect loop's own and are not touched.
class RedialPace {
 public:
  explicit RedialPace(std::chrono::milliseconds gap) : gap_(gap) {}

  std::chrono::milliseconds waitBeforeDial(Clock::time_point now) const {
    if (shortInARow_ <= kFreeRedials || now >= lastDial_ + gap_) return {};
    return std::chrono::ceil<std::chrono::milliseconds>(lastDial_ + gap_ - now);
  }
  void dialed(Clock::time_point at) { lastDial_ = at; }
  void ended(Clock::time_point at, bool answered) {
    shortInARow_ = !answered && at - lastDial_ < gap_ ? shortInARow_ + 1 : 0;
  }

 private:
  static constexpr int kFreeRedials = 3;
  std::chrono::milliseconds gap_;
  Clock::time_point lastDial_;
  int shortInARow_ = 0;
};

class Channel final : public CommandChannel, public ConnectionSlot {
 public:
  explicit Channel(CommandChannelContext ctx) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this] { connectLoop(); });
  }

  ~Channel() override { stop(); }

  ConnectionSlot& slot() override { return *this; }

  void stop() override {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      if (current_ != nullptr) current_->abort();
    }
    cv_.notifyAll();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  Error closeNow() override {
    MutexLock lock(mu_);
    return live_ != nullptr ? live_->abort() : Error();
  }

 private:
  // Makes `conn` the attempt that stop() ends; false when stopping.
  bool beginAttempt(ws::Connection* conn) {
    MutexLock lock(mu_);
    if (stopping_) return false;
    current_ = conn;
    return true;
  }

  void endAttempt() {
    MutexLock lock(mu_);
    current_ = nullptr;
    live_ = nullptr;
  }

  void setLive(ws::Connection* conn) {
    MutexLock lock(mu_);
    live_ = conn;
  }

  // The pause after a failed dial; false when stop() cut it short.
  bool pause(std::chrono::milliseconds wait) {
    MutexLock lock(mu_);
    cv_.waitFor(mu_, wait, [this]() REQUIRES(mu_) { return stopping_; });
    return !stopping_;
  }

  void connectLoop() {
    int failures = 0;
    std::chrono::milliseconds wait = ctx_.retryWait;
    RedialPace pace(ctx_.redialGap);
    while (true) {
      std::chrono::milliseconds paced = pace.waitBeforeDial(Clock::now());
      if (paced.count() > 0 && !pause(paced)) return;
      auto conn = std::make_unique<ws::Connection>(
          ws::Limits{ctx_.maxMessageBytes, ctx_.writeLimit, ctx_.quietBeforePing, ctx_.pongLimit},
          ctx_.tls.value_or(ws::Tls{}));
      if (!beginAttempt(conn.get())) return;
      pace.dialed(Clock::now());
      if (Error e = conn->dial(commandChannelUrl(ctx_), ctx_.dialLimit)) {
        endAttempt();
        ++failures;
        console::error("尝试重新连接WebSocket第 " + std::to_string(failures) + " 次失败," +
                       e.text());
        if (failures > kShortWaitFailures) wait = ctx_.longRetryWait;
        if (ctx_.onDialFailure) ctx_.onDialFailure(failures, wait);
        if (!pause(wait)) return;
        continue;
      }
      setLive(conn.get());
      bool answered = serve(*conn);
      // The ended connection is released without a closing handshake, and
      // the next dial follows at once with a fresh count (paced in a storm).
      endAttempt();
      pace.ended(Clock::now(), answered);
      failures = 0;
      wait = ctx_.retryWait;
    }
  }

  // Serves requests until the connection fails; true when at least one
  // was answered.
  bool serve(ws::Connection& conn) {
    bool answered = false;
    while (true) {
      bool large = false;
      bool ok = serveOne(conn, large);
      if (large) releaseFreeMemory();
      if (!ok) return answered;
      answered = true;
    }
  }

  // One request and its reply. The message and everything made of it are
  // gone when this returns, so a large one can be given back at once.
  bool serveOne(ws::Connection& conn, bool& large) {
    Result<std::string> msg = conn.read();
    if (msg.err) {
      console::warn("服务端关闭,", msg.err);
      return false;
    }
    large = msg.value.size() >= kLargeMessage;
    Result<command::Request> req = command::decodeRequest(msg.value);
    std::string().swap(msg.value);
    if (req.err) {
      console::warn("服务端关闭,", req.err);
      return false;
    }
    std::string reply = command::replyMessage(handle(req.value));
    req.value = command::Request{};
    if (Error e = conn.writeText(reply)) {
      console::warn("写数据错误,", e);
      return false;
    }
    return true;
  }

  // A driver that throws must not take the channel's thread (and with it
  // the process) down: the exception becomes a failed request.
  command::Reply handle(const command::Request& req) {
    if (ctx_.app == nullptr || ctx_.driver == nullptr) {
      return command::messageReply(req.requestId, command::kFailed, "no driver");
    }
    try {
      return command::handle(req, command::Target{*ctx_.app, *ctx_.driver, ctx_.getConfig});
    } catch (const std::exception& ex) {
      return command::messageReply(req.requestId, command::kFailed, ex.what());
    } catch (...) {
      return command::messageReply(req.requestId, command::kFailed, "unknown error");
    }
  }

  CommandChannelContext ctx_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  ws::Connection* current_ GUARDED_BY(mu_) = nullptr;  // the dial or connection in progress
  ws::Connection* live_ GUARDED_BY(mu_) = nullptr;     // the slot: set only after a successful dial
  std::thread thread_;
};

}  // namespace

std::string commandChannelUrl(const CommandChannelContext& ctx) {
  return (ctx.tls ? "wss://" : "ws://") + ctx.traefikAddress +
         "/driver/ws?driverId=" + url::escapeQueryValue(ctx.driverId) +
         "&driverName=" + url::escapeQueryValue(ctx.driverName) +
         "&serviceId=" + url::escapeQueryValue(ctx.serviceId) +
         "&distributed=" + url::escapeQueryValue(ctx.distributed);
}

std::unique_ptr<CommandChannel> CommandChannel::start(CommandChannelContext ctx) {
  return std::make_unique<Channel>(std::move(ctx));
}

}  // namespace sdk
