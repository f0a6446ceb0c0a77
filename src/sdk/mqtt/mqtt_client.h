#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"

namespace sdk {

struct MqttOptions {
  std::string host;
  std::int64_t port = 1883;
  std::string clientId;
  std::string username;        // sent only when not empty
  std::string password;        // sent only with a user name
  int keepAliveSec = 60;       // PINGREQ after this long without traffic
  int pingTimeoutSec = 10;     // an unanswered PINGREQ then loses the connection
  int checkIntervalMs = 5000;  // how often the keep-alive looks at the traffic
  int connectTimeoutSec = 20;  // TCP set-up; the CONNACK gets as long again
  // The outgoing bound. Publishers write their PUBLISH themselves, one at a
  // time under the connection's lock, so at most one message is ever queued
  // and further publishers wait for the lock: the bound holds for any value
  // of at least 1.
  int maxQueued = 100;
  // The QoS of data batches (0 or 1). Single publishes (the platform log
  // messages) always go at QoS 0.
  int qos = 0;
  // QoS 1 PUBLISH packets sent and not yet acknowledged, at most.
  int maxInFlight = 1024;
  // After a loss, QoS 0 publishes fail with the loss's error instead of
  // counting as done unsent: for a caller that keeps what was not sent.
  bool failAfterLoss = false;
  // TLS: the server's chain and name are always verified.
  bool tls = false;
  std::string caFile;    // PEM bundle; empty: the system's trust store
  std::string certFile;  // a client certificate (PEM), with keyFile
  std::string keyFile;
  std::string serverName;  // the name verified; empty: host
};

// What the client refuses before sending a PUBLISH of `topic` with a
// payload of `payloadSize` bytes (an invalid or oversized topic, a topic
// that is not UTF-8, a packet too long to frame); none when it may go.
Error checkPublish(std::string_view topic, std::size_t payloadSize);

// PUBLISH packets of one batch, encoded back to back in one buffer so that
// the batch goes to the connection in one write. The caller appends each
// payload straight into the buffer: no copy of it is made.
class PublishBatch {
 public:
  // Empties the batch for packets at `qos` (0 or 1). Buffers are kept.
  void reset(int qos);
  // Starts a message on `topic` and returns the buffer to append its
  // payload to; then end() frames it, or drop() takes it back.
  std::string& begin(std::string_view topic);
  // Frames the message begun; on an error (see checkPublish) the message is
  // dropped and the batch is as before begin().
  Error end();
  void drop();

  std::size_t size() const { return ends_.size(); }
  std::size_t bytes() const { return buf_.size(); }
  int qos() const { return qos_; }
  // After a publish: whether message i was written (QoS 0) or acknowledged
  // (QoS 1).
  bool done(std::size_t i) const { return i < done_.size() && done_[i] != 0; }
  // Packet i's bytes, for clients other than the session (test fakes).
  std::string_view packet(std::size_t i) const;
  void markDone(std::size_t i);

 private:
  friend class MqttSession;

  void fitHead(std::size_t n);

  std::string buf_;
  std::vector<std::size_t> ends_;  // where each packet ends
  std::vector<std::size_t> ids_;   // where each packet's id sits (QoS 1)
  std::vector<char> done_;
  std::size_t unacked_ = 0;  // QoS 1 packets sent and not yet acknowledged
  std::size_t start_ = 0;    // of the message begun
  std::size_t topicAt_ = 0;
  std::size_t topicSize_ = 0;
  std::size_t headRoom_ = 5;  // left before a topic: the last head's size
  std::string checkedTopic_;  // the last topic found publishable
  int qos_ = 0;
};

// One MQTT 3.1.1 connection (clean session, no will). publish() writes the
// PUBLISH on the calling thread (QoS 0) and returns once it is written; a
// small I/O thread of the client's own reads what the broker sends and runs
// the keep-alive. The TCP connection goes through the SOCKS5 proxy that
// all_proxy names unless NO_PROXY exempts the broker. After a loss the client
// does not dial again: QoS 0 publishes are then reported done without being
// sent, as while re-establishing, and the host's handler ends the process.
class MqttClient {
 public:
  // Called once, on a thread of its own, when the connection is lost
  // (never for the shutdown's own disconnect).
  using LostHandler = std::function<void(const Error&)>;

  virtual ~MqttClient() = default;
  // "Not Connected" when neither connected nor re-establishing.
  virtual Error publish(std::string_view topic, std::string_view payload) = 0;
  // Writes the batch's packets in order with as few system calls as the
  // socket allows and returns how many of them count as done: written whole
  // at QoS 0, acknowledged by the broker at QoS 1 (batch.done(i) tells
  // which); `err` says why the others are not (a write error loses the
  // connection, as in publish). Re-establishing: QoS 0 packets all count as
  // done without being sent; QoS 1 packets fail.
  virtual std::size_t publishBatch(PublishBatch& batch, Error& err) = 0;
  // publishBatch in two halves, for a sender that keeps the broker busy:
  // sendBatch writes the packets (at QoS 1 waiting for room in the window,
  // not for acknowledgements) and returns how many went out; awaitBatch
  // then waits for that batch's acknowledgements and returns how many of
  // its packets count as done, as publishBatch would (`err` says why not
  // the rest). Other batches may be sent in between, so that the window
  // stays full; the batch stays alive and untouched until awaited. The
  // defaults do it all in sendBatch.
  virtual std::size_t sendBatch(PublishBatch& batch, Error& err) {
    return publishBatch(batch, err);
  }
  virtual std::size_t awaitBatch(PublishBatch& batch, Error& err);
  virtual void disconnect(int quiesceMs) = 0;
  virtual bool isConnected() const = 0;
  // The QoS data batches are to be encoded at.
  virtual int batchQos() const { return 0; }

  // Connects and waits for the CONNACK; the error text is what the panic
  // line shows.
  static Result<std::unique_ptr<MqttClient>> connect(const MqttOptions& opts, LostHandler onLost);

  // A client that outlives its broker: it connects at once (waiting as
  // connect does) and, whenever the connection is lost or cannot be made,
  // dials again on a thread of its own, at once and then paced up to
  // `maxPause` apart. `onLost` runs once per loss (and for a failed first
  // dial) with the error, `onBack` once per connection made after one.
  // While away, publishes fail ("Not Connected", or the loss's error), QoS
  // 0 ones included: nothing counts as done unsent.
  static std::unique_ptr<MqttClient> redialing(const MqttOptions& opts, LostHandler onLost,
                                               std::function<void()> onBack,
                                               std::chrono::milliseconds firstPause,
                                               std::chrono::milliseconds maxPause);
};

}  // namespace sdk
