// Publishing on pooled channels. The frames of a batch of messages are
// encoded here and written in one go: through rabbitmq-c each message cost
// three writes (method, header, body), which was most of the publish path's
// CPU. rabbitmq-c keeps no output buffer of its own, so whole frames
// written beside it under io_ never split one of its frames.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "sdk/amqp/amqp_frame.h"
#include "sdk/amqp/amqp_session.h"
#include "sdk/core/text.h"
#include "sdk/os/socket.h"

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

// How long the broker may say nothing while it takes nothing before the
// connection counts as lost: three of its heartbeat intervals, the rule
// for a silent connection (a minute where heartbeats are off).
std::chrono::seconds silenceLimit(int heartbeatSec) {
  return std::chrono::seconds(heartbeatSec > 0 ? 3 * heartbeatSec : 60);
}

}  // namespace

Error RabbitSession::publish(std::string_view exchange, std::string_view routingKey,
                             std::string_view body) {
  AmqpMessage m{routingKey, body};
  Error e;
  publishAll(exchange, std::span<const AmqpMessage>(&m, 1), e);
  return e;
}

std::size_t RabbitSession::publishAll(std::string_view exchange,
                                      std::span<const AmqpMessage> messages, Error& err) {
  err = {};
  if (messages.empty()) return 0;
  if (closed_) {
    MutexLock lk(io_);
    err = closedError();
    return 0;
  }
  // AMQP short strings hold at most 255 bytes; a longer name costs only its
  // own message instead of framing garbage.
  if (exchange.size() > amqp::kMaxShortString) {
    err = Error(ErrorCode::TooLarge, "amqp: exchange name longer than 255 bytes");
    return 0;
  }
  amqp_channel_t ch;
  if ((err = acquire(ch))) return 0;
  std::size_t done = 0;
  {
    MutexLock lk(io_);
    if (closed_) {
      err = closedError();
    } else if (channels_[ch] != kOpen) {
      err = openChannelLocked(ch);
    }
    if (!err) {
      const std::uint64_t firstTag = confirmed_[ch].published + 1;
      done = publishLocked(ch, exchange, messages, err);
      if (confirms_ && done > 0) {
        confirmed_[ch].published += done;
        Error waited;
        done = awaitConfirmsLocked(ch, firstTag, done, waited);
        if (!err) err = std::move(waited);
      }
    }
  }
  release(ch);
  return done;
}

// A channel of the pool held by one sender for as long as it keeps sends
// in flight. Its delivery tags number its messages, so each send knows the
// tags it waits for; a channel the broker closed in the middle is not
// opened again while earlier sends wait on it (their tags would restart).
class RabbitPipe final : public AmqpPipe {
 public:
  explicit RabbitPipe(RabbitSession& s) : s_(s) { channelErr_ = s_.acquire(ch_); }
  ~RabbitPipe() override {
    if (!channelErr_) s_.release(ch_);
  }
  RabbitPipe(const RabbitPipe&) = delete;
  RabbitPipe& operator=(const RabbitPipe&) = delete;

  std::size_t send(std::string_view exchange, std::span<const AmqpMessage> messages,
                   Error& err) override {
    Sent sent;
    sendNow(exchange, messages, sent);
    err = sent.err;
    sends_.push_back(sent);
    return sent.count;
  }

  std::size_t await(Error& err) override {
    if (sends_.empty()) return 0;
    const Sent sent = sends_.front();
    sends_.pop_front();
    err = sent.err;
    if (!s_.confirms_ || sent.count == 0) return sent.count;
    MutexLock lk(s_.io_);
    Error waited;
    const std::size_t done = s_.awaitConfirmsLocked(ch_, sent.firstTag, sent.count, waited);
    if (!err) err = std::move(waited);
    return done;
  }

 private:
  struct Sent {
    std::uint64_t firstTag = 0;
    std::size_t count = 0;
    Error err;
  };

  void sendNow(std::string_view exchange, std::span<const AmqpMessage> messages, Sent& out) {
    if (channelErr_) {
      out.err = channelErr_;
      return;
    }
    if (messages.empty()) return;
    if (exchange.size() > amqp::kMaxShortString) {
      out.err = Error(ErrorCode::TooLarge, "amqp: exchange name longer than 255 bytes");
      return;
    }
    MutexLock lk(s_.io_);
    if (s_.closed_) {
      out.err = s_.closedError();
      return;
    }
    if (s_.channels_[ch_] != RabbitSession::kOpen) {
      if (!sends_.empty()) {
        out.err = Error("amqp: the channel closed before the broker acknowledged its messages");
        return;
      }
      if ((out.err = s_.openChannelLocked(ch_))) return;
    }
    out.firstTag = s_.confirmed_[ch_].published + 1;
    out.count = s_.publishLocked(ch_, exchange, messages, out.err);
    if (s_.confirms_) s_.confirmed_[ch_].published += out.count;
  }

  RabbitSession& s_;
  amqp_channel_t ch_ = 0;
  Error channelErr_;
  std::deque<Sent> sends_;
};

std::unique_ptr<AmqpPipe> RabbitSession::openPipe() {
  if (closed_) return AmqpConnection::openPipe();  // fails its sends as publishAll does
  return std::make_unique<RabbitPipe>(*this);
}

std::size_t RabbitSession::publishLocked(amqp_channel_t ch, std::string_view exchange,
                                         std::span<const AmqpMessage> messages, Error& err) {
  if (tls_) return publishTlsLocked(ch, exchange, messages, err);
  frames_.clear();
  ends_.clear();
  const auto frameMax = static_cast<std::uint32_t>(amqp_get_frame_max(conn_));
  Error refused;
  for (const AmqpMessage& m : messages) {
    if (m.routingKey.size() > amqp::kMaxShortString) {
      refused = Error(ErrorCode::TooLarge, "amqp: routing key longer than 255 bytes");
      break;
    }
    if (!amqp::appendPublish(frames_, ch, exchange, m.routingKey, m.body, frameMax, persistent_)) {
      refused = Error("amqp: the message cannot be framed");
      break;
    }
    ends_.push_back(frames_.size());
  }
  std::size_t sent = 0;
  if (Error e = writeLocked(sent)) {
    // A frame may be half written: nothing more can go on this connection.
    markClosedLocked(e.text());
    err = std::move(e);
    std::size_t whole = 0;
    while (whole < ends_.size() && ends_[whole] <= sent) ++whole;
    return whole;
  }
  err = std::move(refused);
  return ends_.size();
}

std::size_t RabbitSession::awaitConfirmsLocked(amqp_channel_t ch, std::uint64_t firstTag,
                                               std::size_t count, Error& err) {
  const std::uint64_t last = firstTag + count - 1;
  Confirms& c = confirmed_[ch];
  // The broker acknowledges within moments, or is as good as gone.
  const auto deadline = Clock::now() + silenceLimit(heartbeatSec_);
  while (!closed_ && channels_[ch] == kOpen && c.resolvedTo < last) {
    if (confirmCv_.waitUntil(io_, deadline) == std::cv_status::timeout && c.resolvedTo < last) {
      markClosedLocked("amqp: no publisher confirm for " +
                       std::to_string(silenceLimit(heartbeatSec_).count()) + " s");
    }
  }
  std::size_t done = 0;
  while (done < count && firstTag + done <= c.resolvedTo && firstTag + done < c.nackedFrom) ++done;
  // A refusal counts for the messages it was about only: the channel's
  // next publisher starts clean.
  // Not one past it: a pipe's later send may already be refused.
  const bool refused = c.nackedFrom <= last;
  if (refused) c.nackedFrom = UINT64_MAX;
  if (done == count) return done;
  if (closed_) {
    err = closedError();
  } else if (refused) {
    err = Error(ErrorCode::Refused, "amqp: the broker refused a message (basic.nack)");
  } else {
    err = Error("amqp: the channel closed before the broker acknowledged its messages");
  }
  return done;
}

// All of frames_, waiting while the socket takes nothing. RabbitMQ blocks a
// publishing connection for as long as a resource alarm lasts and stops
// reading it, but goes on sending heartbeats: the write waits while the
// broker still speaks and gives up once it has been silent for the limit.
// What arrives is not read here (rabbitmq-c would answer a due heartbeat in
// the middle of our frame); its growing count is enough.
Error RabbitSession::writeLocked(std::size_t& sent) {
  const int fd = amqp_get_sockfd(conn_);
  if (fd < 0) return Error("amqp: the connection is closed");
  const auto sock = static_cast<os::Socket>(fd);
  const auto limit = silenceLimit(heartbeatSec_);
  Clock::time_point heardAt;
  long heard = -1;
  while (sent < frames_.size()) {
    const long w = os::sendSome(sock, frames_.data() + sent, frames_.size() - sent);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
      heard = -1;
      continue;
    }
    const int e = w < 0 ? os::lastError() : 0;
    if (w < 0 && os::interrupted(e)) continue;
    if (w < 0 && !os::wouldBlock(e)) return Error(text::errnoText(e));
    if (stopping_) return Error("amqp: the connection is closed");
    const long waiting = os::bytesWaiting(sock);
    if (heard < 0 || waiting > heard) {
      heard = std::max(waiting, 0L);
      heardAt = Clock::now();
    } else if (Clock::now() - heardAt >= limit) {
      return Error("amqp: the broker took nothing and sent nothing for " +
                   std::to_string(limit.count()) + " s");
    }
    os::PollEntry fds[2] = {{sock, os::kWritable, 0}, {stop_.pollable(), os::kReadable, 0}};
    os::poll(fds, 2, 1000);
  }
  return {};
}

}  // namespace sdk
