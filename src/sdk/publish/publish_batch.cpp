// WritePoints for the points of a batch: the MQTT messages are encoded
// straight into PUBLISH packets, back to back in one buffer, and written
// together, so a batch costs the connection's lock once and a handful of
// system calls instead of one of each per point.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/publish/publish.h"

namespace sdk {
namespace {

// A buffer this full is written before more is encoded.
constexpr std::size_t kGatherBytes = std::size_t{60} * 1024;

// One packet in the buffer and the point it carries.
struct Packed {
  std::size_t begin;
  std::size_t end;
  std::size_t point;
};

// The per-thread buffers of the batch path. Cleared, never shrunk.
struct Gather {
  std::string buf;
  std::vector<Packed> packed;
  std::vector<std::string_view> views;
  std::string topic;
  Error topicErr;
  bool topicChecked = false;
};

// The topic of the point and whether it can be published; one check for a
// run of points of the same device.
const Error& topicOf(const Point& p, Gather& g) {
  const std::string_view prefix = "data/";
  if (!g.topicChecked || g.topic.size() != prefix.size() + p.Uid.size() ||
      std::string_view(g.topic).substr(prefix.size()) != p.Uid) {
    g.topic.assign(prefix).append(p.Uid);
    g.topicErr = checkPublish(g.topic, 0);
    g.topicChecked = true;
  }
  return g.topicErr;
}

// A write that stopped short: the entries from `done` on were not written
// and each of their points gets the write's error.
template <class Entries>
void settle(const Entries& entries, std::size_t done, const Error& err, std::span<Error> errors,
            BatchOutcome& out) {
  out.published += done;
  for (std::size_t i = done; i < entries.size(); ++i) {
    errors[entries[i].point] = err;
    ++out.failed;
  }
}

// Writes what the buffer holds; each point of a packet not written whole
// gets the write's error.
void flush(Gather& g, MqttClient& mqtt, std::span<Error> errors, BatchOutcome& out) {
  if (g.packed.empty()) return;
  g.views.clear();
  for (const Packed& p : g.packed) {
    g.views.emplace_back(g.buf.data() + p.begin, p.end - p.begin);
  }
  Error err;
  settle(g.packed, mqtt.publishPackets(g.views, err), err, errors, out);
  g.buf.clear();
  g.packed.clear();
}

// Encodes the point's PUBLISH at the end of the buffer. The message is
// written after room for the longest head; the head then goes right before
// the topic, and the packet starts where the head does.
Error pack(const Point& p, std::size_t index, Gather& g, bool& refused) {
  refused = false;
  const std::size_t start = g.buf.size();
  g.buf.append(mqtt::kMaxPublishHeader, '\0');
  g.buf.append("data/").append(p.Uid);
  const std::size_t payloadAt = g.buf.size();
  if (Error e = appendPoint(p, g.buf)) {
    g.buf.resize(start);
    refused = true;
    return e;
  }
  const std::string_view topic(g.buf.data() + start + mqtt::kMaxPublishHeader,
                               payloadAt - start - mqtt::kMaxPublishHeader);
  if (const Error& topicErr = topicOf(p, g)) {
    g.buf.resize(start);
    return topicErr;
  }
  unsigned char head[mqtt::kMaxPublishHeader];
  const std::size_t n = mqtt::encodePublishHead(topic, g.buf.size() - payloadAt, head);
  if (n == 0) {
    // Too long to frame: the client's own words for it.
    Error e = checkPublish(topic, g.buf.size() - payloadAt);
    g.buf.resize(start);
    return e;
  }
  const std::size_t begin = start + mqtt::kMaxPublishHeader - n;
  std::memcpy(g.buf.data() + begin, head, n);
  g.packed.push_back(Packed{begin, g.buf.size(), index});
  return {};
}

BatchOutcome mqttBatch(std::span<const Point> points, std::span<Error> errors, MqttClient& mqtt) {
  thread_local Gather g;
  g.buf.clear();
  g.packed.clear();
  BatchOutcome out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    bool refused = false;
    if (Error e = pack(points[i], i, g, refused)) {
      errors[i] = std::move(e);
      ++(refused ? out.refused : out.failed);
      continue;
    }
    if (g.buf.size() >= kGatherBytes) flush(g, mqtt, errors, out);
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
  settle(g.keyed, rabbit.publishAll("data", g.messages, err), err, errors, out);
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
    g.buf.append("data.").append(points[i].Uid);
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

}  // namespace

BatchOutcome writePointBatch(std::span<const Point> points, std::span<Error> errors,
                             std::string_view dataAction, MqttClient* mqtt,
                             AmqpConnection* rabbit) {
  if (errors.size() < points.size()) points = points.first(errors.size());
  for (std::size_t i = 0; i < points.size(); ++i) errors[i] = {};
  if (dataAction != "rabbit" && mqtt) return mqttBatch(points, errors, *mqtt);
  if (dataAction == "rabbit" && rabbit) return rabbitBatch(points, errors, *rabbit);
  BatchOutcome out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    bool refused = false;
    errors[i] = writePoints(points[i], dataAction, mqtt, rabbit, &refused);
    ++(!errors[i] ? out.published : refused ? out.refused : out.failed);
  }
  return out;
}

}  // namespace sdk
