// The command-channel task: the connect loop that dials the gateway again
// whenever a dial fails or a connection ends, and the request loop that
// serves one connection a request at a time.

#include "sdk/command/command_channel.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "sdk/command/command_codec.h"
#include "sdk/command/ws_connection.h"
#include "sdk/core/console.h"
#include "sdk/core/url.h"

namespace sdk {
namespace {

constexpr int kShortWaitFailures = 5;

class Channel final : public CommandChannel, public ConnectionSlot {
 public:
  explicit Channel(CommandChannelContext ctx) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this] { connectLoop(); });
  }

  ~Channel() override { stop(); }

  ConnectionSlot& slot() override { return *this; }

  void stop() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (current_ != nullptr) current_->abort();
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  Error closeNow() override {
    std::lock_guard lock(mu_);
    return live_ != nullptr ? live_->abort() : Error();
  }

 private:
  // Makes `conn` the attempt that stop() ends; false when stopping.
  bool beginAttempt(ws::Connection* conn) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    current_ = conn;
    return true;
  }

  void endAttempt() {
    std::lock_guard lock(mu_);
    current_ = nullptr;
    live_ = nullptr;
  }

  void setLive(ws::Connection* conn) {
    std::lock_guard lock(mu_);
    live_ = conn;
  }

  // The pause after a failed dial; false when stop() cut it short.
  bool pause(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return stopping_; });
    return !stopping_;
  }

  void connectLoop() {
    int failures = 0;
    std::chrono::milliseconds wait = ctx_.retryWait;
    while (true) {
      auto conn = std::make_unique<ws::Connection>(ctx_.maxMessageBytes);
      if (!beginAttempt(conn.get())) return;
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
      serve(*conn);
      // The ended connection is released without a closing handshake, and
      // the next dial follows at once with a fresh count.
      endAttempt();
      failures = 0;
      wait = ctx_.retryWait;
    }
  }

  void serve(ws::Connection& conn) {
    while (true) {
      Result<std::string> msg = conn.read();
      if (msg.err) {
        console::warn("服务端关闭,", msg.err);
        return;
      }
      Result<command::Request> req = command::decodeRequest(msg.value);
      if (req.err) {
        console::warn("服务端关闭,", req.err);
        return;
      }
      std::string reply = command::replyMessage(handle(req.value));
      if (Error e = conn.writeText(reply)) {
        console::warn("写数据错误,", e);
        return;
      }
    }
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
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  ws::Connection* current_ = nullptr;  // the dial or connection in progress
  ws::Connection* live_ = nullptr;     // the slot: set only after a successful dial
  std::thread thread_;
};

}  // namespace

std::string commandChannelUrl(const CommandChannelContext& ctx) {
  return "ws://" + ctx.traefikAddress +
         "/driver/ws?driverId=" + url::escapeQueryValue(ctx.driverId) +
         "&driverName=" + url::escapeQueryValue(ctx.driverName) +
         "&serviceId=" + url::escapeQueryValue(ctx.serviceId) +
         "&distributed=" + url::escapeQueryValue(ctx.distributed);
}

std::unique_ptr<CommandChannel> CommandChannel::start(CommandChannelContext ctx) {
  return std::make_unique<Channel>(std::move(ctx));
}

}  // namespace sdk
