#pragma once

#include <amqp.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/amqp/amqp_client.h"
#include "sdk/core/mutex.h"
#include "sdk/os/wake.h"

namespace sdk {

// The AMQP connection on rabbitmq-c, which is not thread-safe: every frame
// exchange runs under `io_`. Publishers take a channel of a small pool, each
// used by one publisher at a time, instead of opening and closing one per
// message (a channel round trip costs more than ten publishes); the
// messages themselves are framed here and written many to one write. A thread of
// our own reads what the broker sends unasked (heartbeats, a channel or the
// connection closed by the broker) and sends heartbeats, since rabbitmq-c
// does both only when called.
class RabbitSession final : public AmqpConnection {
 public:
  // `tls`: the connection runs through rabbitmq-c's TLS socket, which alone
  // may write to it. With `confirms`, every channel is put in confirm mode
  // and a message counts as sent only once the broker acknowledged it
  // (basic.ack). With `persistent` messages go with delivery mode 2.
  RabbitSession(amqp_connection_state_t conn, int heartbeatSec, LostHandler onLost = {},
                bool tls = false, bool confirms = false, bool persistent = false);
  ~RabbitSession() override;
  RabbitSession(const RabbitSession&) = delete;
  RabbitSession& operator=(const RabbitSession&) = delete;

  bool isClosed() const override { return closed_.load(); }
  Error close() override EXCLUDES(io_);
  Error publish(std::string_view exchange, std::string_view routingKey,
                std::string_view body) override EXCLUDES(io_);
  std::size_t publishAll(std::string_view exchange, std::span<const AmqpMessage> messages,
                         Error& err) override EXCLUDES(io_);
  std::unique_ptr<AmqpPipe> openPipe() override;

 private:
  friend class RabbitPipe;

  enum ChannelState : std::uint8_t { kUnopened, kOpen };

  // Channel pool (poolMu_).
  Error acquire(amqp_channel_t& ch) EXCLUDES(poolMu_);
  void release(amqp_channel_t ch) EXCLUDES(poolMu_);

  // Under io_ (amqp_publish.cpp): the frames of as many messages as encode,
  // in one write; the count written whole.
  std::size_t publishLocked(amqp_channel_t ch, std::string_view exchange,
                            std::span<const AmqpMessage> messages, Error& err) REQUIRES(io_);
  Error writeLocked(std::size_t& sent) REQUIRES(io_);
  // Under io_ (amqp_tls.cpp): the same through rabbitmq-c, message by
  // message, for a TLS connection.
  std::size_t publishTlsLocked(amqp_channel_t ch, std::string_view exchange,
                               std::span<const AmqpMessage> messages, Error& err) REQUIRES(io_);
  // With confirms: waits (releasing io_) until the broker acknowledged the
  // `count` messages from `firstTag` on `ch`; how many, from the first, it
  // did.
  std::size_t awaitConfirmsLocked(amqp_channel_t ch, std::uint64_t firstTag, std::size_t count,
                                  Error& err) REQUIRES(io_);
  void noteConfirmLocked(amqp_channel_t ch, std::uint64_t tag, bool multiple, bool nack)
      REQUIRES(io_);

  // Under io_ (amqp_session_io.cpp).
  Error openChannelLocked(amqp_channel_t ch) REQUIRES(io_);
  Error rpcErrorLocked(const amqp_rpc_reply_t& r) REQUIRES(io_);
  void drainLocked() REQUIRES(io_);
  void handleFrameLocked(const amqp_frame_t& f) REQUIRES(io_);
  void markClosedLocked(const std::string& why) REQUIRES(io_);
  Error closedError() const REQUIRES(io_);

  void serve() EXCLUDES(io_);
  void stopThread();
  // Under io_: tells the lost handler, once, unless the client itself is
  // closing.
  void reportLostLocked() REQUIRES(io_);

  amqp_connection_state_t conn_;
  const int heartbeatSec_;
  const bool tls_;
  const bool persistent_;
  std::atomic<bool> closed_{false};

  Mutex io_;
  std::string closeReason_ GUARDED_BY(io_);
  std::string frames_ GUARDED_BY(io_);                  // the write being built
  std::vector<std::size_t> ends_ GUARDED_BY(io_);       // where each message's frames end in it
  std::vector<ChannelState> channels_ GUARDED_BY(io_);  // by channel id
  // Publisher confirms of a channel: delivery tags count its publishes
  // from 1 since it was opened.
  struct Confirms {
    std::uint64_t published = 0;
    std::uint64_t resolvedTo = 0;           // every tag up to here acknowledged or refused
    std::set<std::uint64_t> beyond;         // single acknowledgements past resolvedTo
    std::uint64_t nackedFrom = UINT64_MAX;  // the first refused tag
  };
  const bool confirms_;
  std::vector<Confirms> confirmed_ GUARDED_BY(io_);  // by channel id
  CondVar confirmCv_;  // with io_: an acknowledgement came, or the end

  Mutex poolMu_;
  CondVar poolCv_;
  std::vector<amqp_channel_t> idle_ GUARDED_BY(poolMu_);
  int created_ GUARDED_BY(poolMu_) = 0;
  int poolMax_;

  os::Wake stop_;
  std::atomic<bool> stopping_{false};
  std::thread ioThread_;

  LostHandler onLost_;
  std::thread lostThread_;  // started once, under io_; joined by the destructor
};

// "Exception (code) Reason: \"text\"", the form the broker's refusals are
// reported in.
std::string amqpException(int code, amqp_bytes_t text);

}  // namespace sdk
