#pragma once

#include <string>
#include <string_view>

#include "sdk/amqp/amqp_client.h"
#include "sdk/core/app.h"
#include "sdk/core/error.h"
#include "sdk/mqtt/mqtt_client.h"

namespace sdk {

// Serialises a data message (the pointTmp bytes) into `out`, which is
// cleared first. Fails when a field cannot be converted to JSON. Fields
// whose conversion fails are dropped with a warning line.
Error encodePoint(const Point& point, std::string& out);

// WritePoints: checks, converts, serialises and publishes one point, to
// MQTT "data/<uid>" or, when dataAction is exactly "rabbit", to the AMQP
// exchange "data" with routing key "data.<uid>". No lock of its own.
// `refused`, when given, tells a point refused before any broker saw it
// (missing identity, no keyed field, a value JSON cannot hold) from one the
// broker path failed.
Error writePoints(const Point& point, std::string_view dataAction, MqttClient* mqtt,
                  AmqpConnection* rabbit, bool* refused = nullptr);

}  // namespace sdk
