// Platform log messages: small JSON objects on "logs/<level>/<uid>", sent
// over MQTT whatever the data action. Fire and forget: the caller never
// learns whether a message left.

#include <ctime>
#include <string>
#include <string_view>

#include "sdk/core/json.h"
#include "sdk/os/local_time.h"
#include "sdk/publish/platform_log.h"
#include "sdk/publish/publish.h"

namespace sdk {
namespace {

// Local wall-clock time as "YYYY-MM-DD hh:mm:ss".
void appendLocalTime(std::string& out) {
  std::time_t now = std::time(nullptr);
  const std::tm tm = os::localTime(now).tm;
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  json::appendString(out, std::string_view(buf, n));
}

// {"message":..,"time":..[,"uid":..]}: the members in key order, as the
// writer orders a map.
bool encode(std::string& out, const Value& msg, const std::string* uid) {
  out.assign("{\"message\":");
  if (json::append(out, msg)) return false;
  out += ",\"time\":";
  appendLocalTime(out);
  if (uid) {
    out += ",\"uid\":";
    json::appendString(out, *uid);
  }
  out += '}';
  return true;
}

LogSend toClient(MqttClient* mqtt) {
  return [mqtt](const std::string& topic, const std::string& payload) {
    if (!mqtt) return;
    // A platform log message is a notice, not data: a failed publish must
    // not turn into another log line about the log line.
    (void)mqtt->publish(topic, payload);
  };
}

}  // namespace

void logMessage(const LogSend& send, std::string_view level, const std::string& uid,
                const Value& msg) {
  std::string payload;
  if (!encode(payload, msg, &uid)) return;
  std::string topic = "logs/";
  topic.append(level).append("/").append(uid);
  send(topic, payload);
}

void logTopic(const LogSend& send, const std::string& topic, const Value& msg) {
  std::string payload;
  if (!encode(payload, msg, nullptr)) return;
  send("logs/" + topic, payload);
}

void logMessage(MqttClient* mqtt, std::string_view level, const std::string& uid,
                const Value& msg) {
  logMessage(toClient(mqtt), level, uid, msg);
}

void logTopic(MqttClient* mqtt, const std::string& topic, const Value& msg) {
  logTopic(toClient(mqtt), topic, msg);
}

}  // namespace sdk
