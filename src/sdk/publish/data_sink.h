#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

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
  // Whether the broker is there now.
  virtual bool up() const = 0;
};

// MQTT topic "data/<uid>" at the client's data QoS. Without a client every
// point fails with "Not Connected".
class MqttDataSink final : public DataSink {
 public:
  explicit MqttDataSink(MqttClient* mqtt) : mqtt_(mqtt) {}
  Error write(const Point& point, bool* refused) override;
  BatchOutcome writeBatch(std::span<const Point> points, std::span<Error> errors) override;
  std::size_t resend(std::span<const EncodedPoint> messages, Error& err) override;
  bool up() const override { return mqtt_ && mqtt_->isConnected(); }

 private:
  MqttClient* mqtt_;
};

// AMQP exchange "data" with routing key "data.<uid>".
class AmqpDataSink final : public DataSink {
 public:
  explicit AmqpDataSink(AmqpConnection* rabbit) : rabbit_(rabbit) {}
  Error write(const Point& point, bool* refused) override;
  BatchOutcome writeBatch(std::span<const Point> points, std::span<Error> errors) override;
  std::size_t resend(std::span<const EncodedPoint> messages, Error& err) override;
  bool up() const override { return rabbit_ && rabbit_->isUp(); }

 private:
  AmqpConnection* rabbit_;
};

// The sink for `dataAction`: AMQP when it is exactly "rabbit", else MQTT.
// The clients must outlive the sink.
std::unique_ptr<DataSink> newDataSink(std::string_view dataAction, MqttClient* mqtt,
                                      AmqpConnection* rabbit);

}  // namespace sdk
