#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/core/status.h"
#include "sdk/health/recent_logs.h"

namespace sdk {

// The on-disk buffer as the status page shows it.
struct BufferStatus {
  bool brokerUp = false;  // the data broker and the MQTT broker both there
  std::uint64_t points = 0;
  std::uint64_t bytes = 0;
  std::uint64_t oldestSeconds = 0;
  std::uint64_t droppedPoints = 0;
  std::uint64_t replayedPoints = 0;
};

// Everything /status.json holds, gathered by the host when the page asks.
struct StatusSnapshot {
  std::string driverId;
  std::string driverName;
  std::string serviceId;
  std::string serviceName;
  std::string version;
  std::int64_t uptimeMs = 0;
  std::int64_t unixMs = 0;  // when the snapshot was taken
  std::string dataAction;   // "mqtt" or "rabbit"
  bool mqttConnected = false;
  std::string unhealthy;               // what /healthz would answer 503 with; empty when healthy
  std::optional<BufferStatus> buffer;  // with buffer.path set
  std::uint64_t pointsPublished = 0;
  std::uint64_t publishFailures = 0;
  std::uint64_t pointsDropped = 0;
  std::vector<status::DeviceStatus> devices;
  // The recent warnings and errors of a device uid.
  std::function<std::vector<LogEntry>(const std::string& uid)> messages;
};

// The JSON text of /status.json (the README lists its members). Texts go
// through the JSON writer's escapes, so names and messages holding quotes
// or "</script>" stay inert; a NaN or infinite latest value is written as
// the text "NaN", "Infinity" or "-Infinity"; a history holds finite
// ranges only.
std::string statusJson(const StatusSnapshot& s);

// The device ids of a query's "history=a,b%2Cc" parameter, each
// percent-decoded: the devices whose tag histories /status.json should
// carry. Nothing when the query has no such parameter: every history.
std::optional<std::set<std::string>> historyWanted(std::string_view query);

// The query's history parameter in one spelling, so that requests asking
// for the same histories share one document: "history=" and the ids
// sorted, each with "%", ",", "&" and bytes outside printable ASCII as
// %XX; empty without the parameter. historyWanted reads it back.
std::string historyKey(std::string_view query);

}  // namespace sdk
