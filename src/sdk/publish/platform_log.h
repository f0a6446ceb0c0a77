#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sdk/core/value.h"
#include "sdk/mqtt/mqtt_client.h"

namespace sdk {

// Where a platform log message goes: its topic and payload.
using LogSend = std::function<void(const std::string& topic, const std::string& payload)>;

// Platform log messages: {"message":..,"time":"YYYY-MM-DD hh:mm:ss","uid":..}
// on "logs/<level>/<uid>"; fire and forget. `level` is "debug", "info",
// "warn" or "error".
void logMessage(MqttClient* mqtt, std::string_view level, const std::string& uid, const Value& msg);
// Log: "logs/<topic>" without the uid member.
void logTopic(MqttClient* mqtt, const std::string& topic, const Value& msg);
// The same, handed to `send` (which may keep what the broker cannot take).
void logMessage(const LogSend& send, std::string_view level, const std::string& uid,
                const Value& msg);
void logTopic(const LogSend& send, const std::string& topic, const Value& msg);

}  // namespace sdk
