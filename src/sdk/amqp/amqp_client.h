#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/error.h"

namespace sdk {

// One message of a publishAll.
struct AmqpMessage {
  std::string_view routingKey;
  std::string_view body;
};

// Publishing in two halves, on one channel kept from the first send to the
// pipe's end, for a sender that keeps the broker busy: send writes the
// messages without waiting for the broker's confirms, and await then waits
// for those of the oldest send not yet awaited, while later sends may go.
// The messages of every send reach the broker in the order sent. One
// thread uses a pipe; it must not outlive its connection.
class AmqpPipe {
 public:
  virtual ~AmqpPipe() = default;
  // How many of the messages, from the first, went out; `err` says why not
  // the rest.
  virtual std::size_t send(std::string_view exchange, std::span<const AmqpMessage> messages,
                           Error& err) = 0;
  // For the oldest send not yet awaited: how many of its messages, from the
  // first, the broker took (acknowledged, with confirms); `err` says why
  // not the rest.
  virtual std::size_t await(Error& err) = 0;
};

// TLS to the broker. The broker's chain and name are always verified when
// it is on; there is no switch to turn that off.
struct AmqpTls {
  bool on = false;
  std::string caFile;      // PEM bundle; empty: the system's trust store
  std::string certFile;    // a client certificate (PEM), with keyFile
  std::string keyFile;     // its key (PEM)
  std::string serverName;  // the name verified; empty: the broker host
};

// One AMQP 0-9-1 connection with a small pool of channels, each used by one
// publisher at a time; a channel the broker closes is replaced (with the
// warning "关闭管道," and the broker's reason). A thread of its own sends and
// checks heartbeats. Once closed, by the broker, a missed heartbeat or
// close(), it stays closed and publishes fail.
class AmqpConnection {
 public:
  // Called once, on a thread of its own, when the connection is lost (the
  // broker closed it or went away, a heartbeat was missed, a write failed);
  // never for close() or the destructor. It must not destroy the connection.
  using LostHandler = std::function<void(const Error&)>;

  virtual ~AmqpConnection() = default;
  virtual bool isClosed() const = 0;
  // connection.close with 200 "kthxbai".
  virtual Error close() = 0;
  // Content type text/plain, delivery mode 1 (2 for a persistent
  // connection), mandatory and immediate off.
  virtual Error publish(std::string_view exchange, std::string_view routingKey,
                        std::string_view body) = 0;
  // The messages in order, as publish would send them, but on one channel
  // for all of them, so that they reach the broker in this order. Returns
  // how many, from the first, went out; `err` says why the rest did not.
  // The default publishes them one by one.
  virtual std::size_t publishAll(std::string_view exchange, std::span<const AmqpMessage> messages,
                                 Error& err) {
    err = {};
    for (std::size_t i = 0; i < messages.size(); ++i) {
      err = publish(exchange, messages[i].routingKey, messages[i].body);
      if (err) return i;
    }
    return messages.size();
  }

  // A pipe over this connection. The default one sends through publishAll
  // and so waits for each send's confirms before the next.
  virtual std::unique_ptr<AmqpPipe> openPipe();

  // Dials "amqp://user:pass@host:port/vhost", over TLS when tls.on. The
  // error text never contains the password; a TLS failure names its reason
  // ("tls: certificate verify failed: hostname mismatch"). With `confirms`
  // the channels use publisher confirms: a message counts as sent once the
  // broker acknowledged it. With `persistent` messages go with delivery
  // mode 2, so that a confirm means the broker has them on disk (for a
  // durable queue) and a restart of it keeps them.
  static Result<std::unique_ptr<AmqpConnection>> dial(const std::string& url,
                                                      LostHandler onLost = {},
                                                      const AmqpTls& tls = {},
                                                      bool confirms = false,
                                                      bool persistent = false);

  // A connection that outlives its broker: it dials at once (waiting as
  // dial does) and, whenever the connection is lost or cannot be made,
  // dials again on a thread of its own, at once and then paced up to
  // `maxPause` apart. `onLost` runs once per loss (and for a failed first
  // dial), `onBack` once per connection made after one. While away,
  // publishes fail; it counts as closed only after close(). Its channels
  // use publisher confirms and its messages are persistent: it is what the
  // on-disk buffer sends through, and a confirm lets a point leave the
  // buffer.
  static std::unique_ptr<AmqpConnection> redialing(const std::string& url, const AmqpTls& tls,
                                                   LostHandler onLost, std::function<void()> onBack,
                                                   std::chrono::milliseconds firstPause,
                                                   std::chrono::milliseconds maxPause);
  // Whether the broker is there now (for a redialing connection: connected;
  // for another: not closed).
  virtual bool isUp() const { return !isClosed(); }
};

}  // namespace sdk
