#pragma once

#include <string>
#include <string_view>

#include "sdk/core/value.h"
#include "sdk/mqtt/mqtt_client.h"

namespace sdk {

// Platform log messages: {"message":..,"time":"YYYY-MM-DD hh:mm:ss","uid":..}
// on "logs/<level>/<uid>"; fire and forget. `level` is "debug", "info",
// "warn" or "error".
void logMessage(MqttClient* mqtt, std::string_view level, const std::string& uid, const Value& msg);
// Log: "logs/<topic>" without the uid member.
void logTopic(MqttClient* mqtt, const std::string& topic, const Value& msg);

}  // namespace sdk
