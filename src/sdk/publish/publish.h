#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "sdk/amqp/amqp_client.h"
#include "sdk/core/app.h"
#include "sdk/core/error.h"
#include "sdk/mqtt/mqtt_client.h"
#include "sdk/publish/data_sink.h"

namespace sdk {

// Where data points go: the MQTT topic "data/<uid>", or the AMQP exchange
// "data" with the routing key "data.<uid>".
inline constexpr std::string_view kDataTopicPrefix = "data/";
inline constexpr std::string_view kDataRoutingPrefix = "data.";

// Serialises a data message (the pointTmp bytes) into `out`, which is
// cleared first. Fails when a field cannot be converted to JSON. Fields
// whose conversion fails are dropped with a warning line.
Error encodePoint(const Point& point, std::string& out);
// The same message appended to `out`; on failure `out` is as it was.
Error appendPoint(const Point& point, std::string& out);
// The same message in the packed form the buffer keeps (unpackPoint gives
// back appendPoint's bytes), and `packed` true; or, for a point whose text
// holds a byte the packed form cannot (only a record's own JSON could), its
// text form and `packed` false. It fails as appendPoint does.
Error appendPackedPoint(const Point& point, std::string& out, bool& packed);

// WritePoints through the sink newDataSink(dataAction, ...) would choose:
// MQTT "data/<uid>" or, when dataAction is exactly "rabbit", the AMQP
// exchange "data" with routing key "data.<uid>". No lock of its own.
Error writePoints(const Point& point, std::string_view dataAction, MqttClient* mqtt,
                  AmqpConnection* rabbit, bool* refused = nullptr);

// writePoints for several points at once: errors[i] is what writePoints
// would return for points[i]. To MQTT the messages are encoded as whole
// PUBLISH packets straight into one buffer and written together; a point
// counts as published only once the client reports it done (all its bytes
// written at QoS 0, its PUBACK received at QoS 1), and a failed write fails
// each point not done. Memory stays bounded
// whatever the number of points: the buffer is written whenever it fills.
BatchOutcome writePointBatch(std::span<const Point> points, std::span<Error> errors,
                             std::string_view dataAction, MqttClient* mqtt, AmqpConnection* rabbit);

}  // namespace sdk
