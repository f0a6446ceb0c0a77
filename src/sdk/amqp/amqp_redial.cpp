// A connection that outlives its broker: one session at a time, replaced
// by a new one whenever it is lost. Publishers take the current session
// under a short lock and use it without; a session being replaced stays
// alive until its last publisher lets go of it, and fails its publishes
// once closed.

#include <memory>
#include <utility>

#include "sdk/amqp/amqp_client.h"
#include "sdk/core/mutex.h"
#include "sdk/core/redial.h"

namespace sdk {
namespace {

// A pipe of the session current when it opened: it keeps the session
// alive, and once that is lost its sends fail until a new pipe is opened.
class PinnedPipe final : public AmqpPipe {
 public:
  explicit PinnedPipe(std::shared_ptr<AmqpConnection> c)
      : c_(std::move(c)), pipe_(c_->openPipe()) {}
  std::size_t send(std::string_view exchange, std::span<const AmqpMessage> messages,
                   Error& err) override {
    return pipe_->send(exchange, messages, err);
  }
  std::size_t await(Error& err) override { return pipe_->await(err); }

 private:
  std::shared_ptr<AmqpConnection> c_;
  std::unique_ptr<AmqpPipe> pipe_;
};

class RedialingAmqp final : public AmqpConnection {
 public:
  RedialingAmqp(std::string url, AmqpTls tls, LostHandler onLost, std::function<void()> onBack,
                Redialer::Pacing pacing)
      : url_(std::move(url)),
        tls_(std::move(tls)),
        onLost_(std::move(onLost)),
        onBack_(std::move(onBack)),
        redialer_([this] { return dialOnce(); }, pacing) {}

  ~RedialingAmqp() override {
    redialer_.stop();
    std::shared_ptr<AmqpConnection> last;
    {
      MutexLock lk(mu_);
      last = std::move(current_);
    }
  }
  RedialingAmqp(const RedialingAmqp&) = delete;
  RedialingAmqp& operator=(const RedialingAmqp&) = delete;

  void start() {
    Error first;
    const bool up = dial(first);
    if (!up && onLost_) onLost_(first);
    (void)redialer_.start(!up);
  }

  bool isClosed() const override {
    MutexLock lk(mu_);
    return closed_;
  }

  bool isUp() const override {
    std::shared_ptr<AmqpConnection> c = current();
    return c && !c->isClosed();
  }

  // The shutdown does not wait for a dial in hand: a session it makes is
  // closed at once.
  Error close() override {
    redialer_.requestStop();
    std::shared_ptr<AmqpConnection> c;
    {
      MutexLock lk(mu_);
      closed_ = true;
      c = current_;
    }
    if (!c || c->isClosed()) return {};
    return c->close();
  }

  Error publish(std::string_view exchange, std::string_view routingKey,
                std::string_view body) override {
    std::shared_ptr<AmqpConnection> c = current();
    return c ? c->publish(exchange, routingKey, body) : notConnected();
  }

  std::unique_ptr<AmqpPipe> openPipe() override {
    std::shared_ptr<AmqpConnection> c = current();
    if (c) return std::make_unique<PinnedPipe>(std::move(c));
    return AmqpConnection::openPipe();  // fails its sends as publishAll does
  }

  std::size_t publishAll(std::string_view exchange, std::span<const AmqpMessage> messages,
                         Error& err) override {
    std::shared_ptr<AmqpConnection> c = current();
    if (c) return c->publishAll(exchange, messages, err);
    err = notConnected();
    return 0;
  }

 private:
  static Error notConnected() { return Error(ErrorCode::NotConnected, "amqp: no connection"); }

  std::shared_ptr<AmqpConnection> current() const {
    MutexLock lk(mu_);
    return current_;
  }

  bool dialOnce() {
    Error ignored;  // the loss was told; failed redials are not
    return dial(ignored);
  }

  bool dial(Error& err) {
    std::uint64_t gen = 0;
    {
      MutexLock lk(mu_);
      gen = ++generation_;
    }
    Result<std::unique_ptr<AmqpConnection>> r = AmqpConnection::dial(
        url_, [this, gen](const Error& e) { lostFrom(gen, e); }, tls_, true, true);
    if (r.err) {
      err = r.err;
      return false;
    }
    std::shared_ptr<AmqpConnection> fresh(std::move(r.value));
    if (redialer_.stopping()) {
      (void)fresh->close();
      return true;
    }
    std::shared_ptr<AmqpConnection> old;
    const bool up = !fresh->isClosed();
    {
      MutexLock lk(mu_);
      old = std::move(current_);
      current_ = fresh;
      up_ = up;
    }
    if (!up) return false;
    if (everUp_ && onBack_) onBack_();
    everUp_ = true;
    return true;
  }

  // From a session's own lost thread; it must not destroy the session.
  void lostFrom(std::uint64_t gen, const Error& e) {
    {
      MutexLock lk(mu_);
      if (gen != generation_ || !up_ || closed_) return;
      up_ = false;
    }
    if (onLost_) onLost_(e);
    redialer_.lost();
  }

  const std::string url_;
  const AmqpTls tls_;
  LostHandler onLost_;
  std::function<void()> onBack_;
  mutable Mutex mu_;
  std::shared_ptr<AmqpConnection> current_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool up_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;  // after close()
  bool everUp_ = false;                  // only the redial thread (and start, before it) touch it
  Redialer redialer_;
};

}  // namespace

std::unique_ptr<AmqpConnection> AmqpConnection::redialing(const std::string& url,
                                                          const AmqpTls& tls, LostHandler onLost,
                                                          std::function<void()> onBack,
                                                          std::chrono::milliseconds firstPause,
                                                          std::chrono::milliseconds maxPause) {
  auto c = std::make_unique<RedialingAmqp>(url, tls, std::move(onLost), std::move(onBack),
                                           Redialer::Pacing{firstPause, maxPause});
  c->start();
  return c;
}

}  // namespace sdk
