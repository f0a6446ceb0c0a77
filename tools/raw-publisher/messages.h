#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"

namespace rawpub {

// What the simulated stations send and how the driver would name it.
struct Plan {
  int devices = 4;
  std::string uidPrefix = "dev";  // device i has uid and node id <prefix><i>
  std::string modelId = "bench";
  int channels = 16;          // tags ch01..chNN, one per channel, FreqScale 1
  std::uint32_t pkgs = 1024;  // base steps per round (one batch per device)
  double interval = 0.0001;   // seconds per base step
  std::uint32_t ring = 0;     // messages encoded per device; 0: pkgs
};

// The data messages of one device, encoded in advance as whole MQTT PUBLISH
// packets (topic "data/<uid>", QoS 0), laid out back to back. Only the 13
// digits of "time" change per send; they are stamped in place.
class DeviceMessages {
 public:
  std::size_t size() const { return offsets_.size(); }
  // Packet `k` (taken modulo the ring), stamped with `unixMs`.
  std::string_view stamped(std::uint64_t k, std::int64_t unixMs);
  std::size_t bytes() const { return buf_.size(); }

 private:
  friend sdk::Result<std::vector<DeviceMessages>> encodeAll(const Plan& plan);
  std::string buf_;
  std::vector<std::size_t> offsets_;  // start of each packet; one more at the end
};

// Encodes every device's ring with the host's own data message encoder, from
// the samples the station simulator sends (sine, amplitude 1, 1 Hz).
sdk::Result<std::vector<DeviceMessages>> encodeAll(const Plan& plan);

}  // namespace rawpub
