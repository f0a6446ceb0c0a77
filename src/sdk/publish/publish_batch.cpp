// WritePoints for the points of a batch: the messages are encoded straight
// into the broker client's batch (PUBLISH packets for MQTT, one buffer of
// routing keys and bodies for AMQP) and written together, so that a batch
// costs the connection's lock once and a handful of system calls instead
// of one of each per point.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/publish/publish.h"

namespace sdk {
namespace {

// A buffer this full is written before more is encoded.
constexpr std::size_t kGatherBytes = std::size_t{60} * 1024;

// A write that stopped short: each entry not done gets the write's error.
template <class Done>
void settle(std::size_t count, Done done, const std::vector<std::size_t>& points, const Error& err,
            std::span<Error> errors, BatchOutcome& out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (done(i)) {
      ++out.published;
    } else {
      errors[points[i]] = err;
      ++out.failed;
    }
  }
}

// The per-thread buffers of the MQTT path. Cleared, never shrunk.
struct Gather {
  PublishBatch batch;
  std::vector<std::size_t> points;  // the point of each message
  std::string topic;
};

void flush(Gather& g, MqttClient& mqtt, std::span<Error> errors, BatchOutcome& out) {
  if (g.batch.size() == 0) return;
  Error err;
  (void)mqtt.publishBatch(g.batch, err);
  settle(
      g.batch.size(), [&](std::size_t i) { return g.batch.done(i); }, g.points, err, errors, out);
  g.batch.reset(mqtt.batchQos());
  g.points.clear();
}

BatchOutcome mqttBatch(std::span<const Point> points, std::span<Error> errors, MqttClient& mqtt) {
  thread_local Gather g;
  g.batch.reset(mqtt.batchQos());
  g.points.clear();
  BatchOutcome out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    g.topic.assign(kDataTopicPrefix).append(points[i].Uid);
    if (Error e = appendPoint(points[i], g.batch.begin(g.topic))) {
      g.batch.drop();
      errors[i] = std::move(e);
      ++out.refused;
      continue;
    }
    if (Error e = g.batch.end()) {
      errors[i] = std::move(e);
      ++out.failed;
      continue;
    }
    g.points.push_back(i);
    if (g.batch.bytes() >= kGatherBytes) flush(g, mqtt, errors, out);
  }
  flush(g, mqtt, errors, out);
  return out;
}

// An AMQP short string's limit.
constexpr std::size_t kMaxRoutingKey = 255;

// One message of the AMQP path: routing key and body in the buffer.
struct Keyed {
  std::size_t keyBegin;
  std::size_t bodyBegin;
  std::size_t end;
  std::size_t point;
};

struct RabbitGather {
  std::string buf;
  std::vector<Keyed> keyed;
  std::vector<AmqpMessage> messages;
  std::vector<std::size_t> points;
};

void flushRabbit(RabbitGather& g, AmqpConnection& rabbit, std::span<Error> errors,
                 BatchOutcome& out) {
  if (g.keyed.empty()) return;
  g.messages.clear();
  const char* b = g.buf.data();
  for (const Keyed& k : g.keyed) {
    g.messages.push_back(AmqpMessage{std::string_view(b + k.keyBegin, k.bodyBegin - k.keyBegin),
                                     std::string_view(b + k.bodyBegin, k.end - k.bodyBegin)});
  }
  Error err;
  const std::size_t done = rabbit.publishAll("data", g.messages, err);
  g.points.clear();
  for (const Keyed& k : g.keyed) g.points.push_back(k.point);
  settle(
      g.keyed.size(), [&](std::size_t i) { return i < done; }, g.points, err, errors, out);
  g.buf.clear();
  g.keyed.clear();
}

BatchOutcome rabbitBatch(std::span<const Point> points, std::span<Error> errors,
                         AmqpConnection& rabbit) {
  thread_local RabbitGather g;
  g.buf.clear();
  g.keyed.clear();
  BatchOutcome out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t start = g.buf.size();
    g.buf.append(kDataRoutingPrefix).append(points[i].Uid);
    const std::size_t bodyAt = g.buf.size();
    if (Error e = appendPoint(points[i], g.buf)) {
      g.buf.resize(start);
      errors[i] = std::move(e);
      ++out.refused;
      continue;
    }
    if (bodyAt - start > kMaxRoutingKey) {
      // Refused by the client on its own, without costing its neighbours.
      const std::string_view key(g.buf.data() + start, bodyAt - start);
      errors[i] = rabbit.publish("data", key, std::string_view(g.buf).substr(bodyAt));
      g.buf.resize(start);
      ++(errors[i] ? out.failed : out.published);
      continue;
    }
    g.keyed.push_back(Keyed{start, bodyAt, g.buf.size(), i});
    if (g.buf.size() >= kGatherBytes) flushRabbit(g, rabbit, errors, out);
  }
  flushRabbit(g, rabbit, errors, out);
  return out;
}

// Points beyond the errors are left alone; the others start without one.
std::span<const Point> clearErrors(std::span<const Point> points, std::span<Error> errors) {
  if (errors.size() < points.size()) points = points.first(errors.size());
  for (std::size_t i = 0; i < points.size(); ++i) errors[i] = {};
  return points;
}

// Point by point, when no client is there to take a batch.
BatchOutcome onePerPoint(DataSink& sink, std::span<const Point> points, std::span<Error> errors) {
  BatchOutcome out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    bool refused = false;
    errors[i] = sink.write(points[i], &refused);
    ++(!errors[i] ? out.published : refused ? out.refused : out.failed);
  }
  return out;
}

}  // namespace

BatchOutcome MqttDataSink::writeBatch(std::span<const Point> points, std::span<Error> errors) {
  points = clearErrors(points, errors);
  if (mqtt_) return mqttBatch(points, errors, *mqtt_);
  return onePerPoint(*this, points, errors);
}

BatchOutcome AmqpDataSink::writeBatch(std::span<const Point> points, std::span<Error> errors) {
  points = clearErrors(points, errors);
  if (rabbit_) return rabbitBatch(points, errors, *rabbit_);
  return onePerPoint(*this, points, errors);
}

BatchOutcome writePointBatch(std::span<const Point> points, std::span<Error> errors,
                             std::string_view dataAction, MqttClient* mqtt,
                             AmqpConnection* rabbit) {
  if (dataAction == "rabbit") return AmqpDataSink(rabbit).writeBatch(points, errors);
  return MqttDataSink(mqtt).writeBatch(points, errors);
}

}  // namespace sdk
