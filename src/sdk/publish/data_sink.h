#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/amqp/amqp_client.h"
#include "sdk/core/app.h"
#include "sdk/core/error.h"
#include "sdk/mqtt/mqtt_client.h"

namespace sdk {

// What became of the points of a batch: published, refused before any
// broker saw them, or failed on the broker path.
struct BatchOutcome {
  std::size_t published = 0;
  std::size_t refused = 0;
  std::size_t failed = 0;
  std::size_t buffered = 0;  // kept on disk for later
};

// A data message encoded earlier (kept in the buffer): whose it is and its
// body, the bytes encodePoint made.
struct EncodedPoint {
  std::string_view uid;
  std::string_view body;
};

// Where the process's data points go. One is chosen at start from
// data.action and kept for the life of the process, so that no publish asks
// again which broker it is for. No lock of its own: the clients behind it
// take theirs.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // One point checked, converted, serialised and published. `refused`, when
  // given, tells a point refused before any broker saw it (missing
  // identity, no keyed field, a value JSON cannot hold) from one the broker
  // path failed.
  virtual Error write(const Point& point, bool* refused) = 0;
  // write for several points: errors[i] is what write would return for
  // points[i]; points beyond errors.size() are left alone. A point counts
  // as published only once the client reports it done.
  virtual BatchOutcome writeBatch(std::span<const Point> points, std::span<Error> errors) = 0;
  // Sends encoded messages in order, as writeBatch would their points.
  // Returns how many, from the first, the broker took; `err` says why not
  // the rest.
  virtual std::size_t resend(std::span<const EncodedPoint> messages, Error& err) = 0;
  // resend in two halves, for one sender that keeps the broker busy:
  // resendBegin sends the messages (they may go once it returns) without
  // waiting for the broker's acknowledgements; resendEnd waits for those
  // of the oldest resend begun and not ended and returns how many of its
  // messages, from the first, the broker took (`err` says why not the
  // rest), as resend would. At most kResendDepth are begun and not ended,
  // so the next goes while the broker still acknowledges the last. The
  // default does it all in resendBegin.
  static constexpr std::size_t kResendDepth = 2;
  virtual void resendBegin(std::span<const EncodedPoint> messages);
  virtual std::size_t resendEnd(Error& err);
  // Whether the broker is there now.
  virtual bool up() const = 0;

 private:
  struct Settled {
    std::size_t taken = 0;
    Error err;
  };
  std::array<Settled, kResendDepth> settled_;
  std::size_t settledFirst_ = 0;
  std::size_t settledCount_ = 0;
};

// MQTT topic "data/<uid>" at the client's data QoS. Without a client every
// point fails with "Not Connected".
class MqttDataSink final : public DataSink {
 public:
  explicit MqttDataSink(MqttClient* mqtt) : mqtt_(mqtt) {}
  Error write(const Point& point, bool* refused) override;
  BatchOutcome writeBatch(std::span<const Point> points, std::span<Error> errors) override;
  std::size_t resend(std::span<const EncodedPoint> messages, Error& err) override;
  void resendBegin(std::span<const EncodedPoint> messages) override;
  std::size_t resendEnd(Error& err) override;
  bool up() const override { return mqtt_ && mqtt_->isConnected(); }

 private:
  // A resend begun: its packets, sent and awaited in the client.
  struct Flight {
    PublishBatch batch;
    std::size_t framed = 0;  // the messages framed, from the first
    std::size_t total = 0;
    Error err;
  };

  MqttClient* mqtt_;
  std::array<Flight, kResendDepth> flights_;
  std::size_t flightFirst_ = 0;
  std::size_t flightCount_ = 0;
};

// AMQP exchange "data" with routing key "data.<uid>".
class AmqpDataSink final : public DataSink {
 public:
  explicit AmqpDataSink(AmqpConnection* rabbit) : rabbit_(rabbit) {}
  Error write(const Point& point, bool* refused) override;
  BatchOutcome writeBatch(std::span<const Point> points, std::span<Error> errors) override;
  std::size_t resend(std::span<const EncodedPoint> messages, Error& err) override;
  void resendBegin(std::span<const EncodedPoint> messages) override;
  std::size_t resendEnd(Error& err) override;
  bool up() const override { return rabbit_ && rabbit_->isUp(); }

 private:
  // The resends in flight are spread over this many channels: the broker
  // works a channel's messages in one process of its own, which a single
  // channel keeps busy before the queue behind it is.
  static constexpr std::size_t kLanes = 4;
  using Lane = std::uint8_t;
  // One resend begun: the lane of each of its messages, and how many went
  // to each lane.
  struct Spread {
    std::vector<Lane> lane;
    std::array<std::size_t, kLanes> count{};
  };
  // A lane's part of the resend being begun.
  struct LaneBatch {
    std::string keys;
    std::vector<AmqpMessage> messages;
  };

  Lane laneOf(std::string_view uid);
  void sendLane(std::span<const EncodedPoint> messages, const Spread& s, Lane lane);
  void letGoIfIdle();

  AmqpConnection* rabbit_;
  // A channel per lane for the resends in flight. A uid keeps its lane
  // while any resend is in flight, so that a device's messages reach the
  // broker in order; the channels and the lanes are let go once none is.
  std::array<std::unique_ptr<AmqpPipe>, kLanes> pipes_;
  std::vector<std::pair<std::string, Lane>> lanes_;  // uid, lane: first seen, first
  std::size_t lastLane_ = 0;                         // the entry of lanes_ found last
  std::array<Spread, kResendDepth> spreads_;
  std::size_t spreadFirst_ = 0;
  std::size_t piped_ = 0;  // resends begun and not ended
  LaneBatch lane_;
};

// The sink for `dataAction`: AMQP when it is exactly "rabbit", else MQTT.
// The clients must outlive the sink.
std::unique_ptr<DataSink> newDataSink(std::string_view dataAction, MqttClient* mqtt,
                                      AmqpConnection* rabbit);

}  // namespace sdk
