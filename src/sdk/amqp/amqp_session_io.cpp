// The AMQP connection's own thread, and the frame handling it shares with
// the publishers: heartbeats, channels and the connection closed by the
// broker.

#include <algorithm>
#include <string>

#include "sdk/amqp/amqp_session.h"
#include "sdk/core/console.h"
#include "sdk/core/thread.h"
#include "sdk/os/socket.h"

namespace sdk {

void RabbitSession::serve() {
  // rabbitmq-c sends a heartbeat when it is due at the moment it is called,
  // so call it often enough that none is late by more than a second.
  const int wakeMs = heartbeatSec_ > 0 ? std::min(1000, heartbeatSec_ * 500) : 1000;
  while (!stopping_) {
    os::PollEntry fds[2] = {{static_cast<os::Socket>(amqp_get_sockfd(conn_)), os::kReadable, 0},
                            {stop_.pollable(), os::kReadable, 0}};
    os::poll(fds, 2, wakeMs);
    if (stopping_) return;
    MutexLock lk(io_);
    if (closed_) return;
    drainLocked();
  }
}

// Everything that has arrived, without waiting. rabbitmq-c also sends a due
// heartbeat here and closes the socket when the broker has been silent for
// two heartbeat intervals.
void RabbitSession::drainLocked() {
  while (!closed_) {
    amqp_frame_t f;
    timeval now{0, 0};
    int rc = amqp_simple_wait_frame_noblock(conn_, &f, &now);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      markClosedLocked(amqp_error_string2(rc));
      break;
    }
    handleFrameLocked(f);
  }
  amqp_maybe_release_buffers(conn_);
}

void RabbitSession::handleFrameLocked(const amqp_frame_t& f) {
  if (f.frame_type != AMQP_FRAME_METHOD) return;  // nothing is consumed or returned
  switch (f.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
      std::string why = amqpException(m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (f.channel < channels_.size()) channels_[f.channel] = kUnopened;
      confirmCv_.notifyAll();
      // Where each publish had its own channel, this is the error that closing
      // it would have reported.
      console::warn("关闭管道,", why);
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
      std::string why = amqpException(m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      markClosedLocked(why);
      break;
    }
    case AMQP_BASIC_ACK_METHOD: {
      auto* m = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
      noteConfirmLocked(f.channel, m->delivery_tag, m->multiple != 0, false);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* m = static_cast<amqp_basic_nack_t*>(f.payload.method.decoded);
      noteConfirmLocked(f.channel, m->delivery_tag, m->multiple != 0, true);
      break;
    }
    default:
      break;  // connection.blocked and the like change nothing here
  }
}

void RabbitSession::noteConfirmLocked(amqp_channel_t ch, std::uint64_t tag, bool multiple,
                                      bool nack) {
  if (ch >= confirmed_.size()) return;
  Confirms& c = confirmed_[ch];
  if (nack) c.nackedFrom = std::min(c.nackedFrom, multiple ? c.resolvedTo + 1 : tag);
  if (multiple) {
    c.resolvedTo = std::max(c.resolvedTo, tag);
  } else if (tag > c.resolvedTo) {
    c.beyond.insert(tag);
  }
  // Single acknowledgements that now follow on close the gap.
  while (!c.beyond.empty() && *c.beyond.begin() <= c.resolvedTo + 1) {
    c.resolvedTo = std::max(c.resolvedTo, *c.beyond.begin());
    c.beyond.erase(c.beyond.begin());
  }
  confirmCv_.notifyAll();
}

Error RabbitSession::openChannelLocked(amqp_channel_t ch) {
  amqp_channel_open(conn_, ch);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL && confirms_) {
    confirmed_[ch] = Confirms{};
    amqp_confirm_select(conn_, ch);
    r = amqp_get_rpc_reply(conn_);
  }
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    channels_[ch] = kOpen;
    return {};
  }
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  }
  return rpcErrorLocked(r);
}

// The error of a failed request. A channel refused by the broker costs only
// itself; anything else leaves the connection unusable.
Error RabbitSession::rpcErrorLocked(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
      return Error(amqpException(m->reply_code, m->reply_text));
    }
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      Error e(amqpException(m->reply_code, m->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      markClosedLocked(e.text());
      return e;
    }
  }
  Error e(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? amqp_error_string2(r.library_error)
                                                          : "amqp: unexpected reply");
  markClosedLocked(e.text());
  return e;
}

// Once closed the connection stays closed; publishers waiting for a channel
// are let go.
void RabbitSession::markClosedLocked(const std::string& why) {
  if (closed_) return;
  closeReason_ = why;
  reportLostLocked();
  int fd = amqp_get_sockfd(conn_);
  if (fd >= 0) os::shutdownBoth(static_cast<os::Socket>(fd));
  {
    MutexLock lk(poolMu_);
    closed_ = true;
  }
  poolCv_.notifyAll();
  confirmCv_.notifyAll();
}

// The handler runs apart from the thread that saw the loss: that may be a
// device's sender in the middle of a batch, or this connection's own I/O
// thread, which the handler's owner may want to stop.
void RabbitSession::reportLostLocked() {
  if (!onLost_ || stopping_ || lostThread_.joinable()) return;
  Error why = closedError();
  // Without a thread of its own the loss is still told, here: the host's
  // handler ends the process either way.
  if (startThread(lostThread_, [this, why] { onLost_(why); })) onLost_(why);
}

}  // namespace sdk
