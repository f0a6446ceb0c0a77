#pragma once

#include <cstdint>
#include <string>

#include "options.h"
#include "service/data.h"

namespace stationsim {

// Builds the data datagrams: packet k of a channel covers base steps
// k*pkgs up to (k+1)*pkgs; a channel scaled by F holds every F-th of them.
class PacketSource {
 public:
  explicit PacketSource(const Options& o) : o_(o) {}

  // The datagram of `channel`'s packet number `k`.
  std::string packet(std::uint32_t channel, std::uint64_t k);

  // The waveform's value for `channel` at `seconds` since the start order.
  double sample(std::uint32_t channel, double seconds) const;

 private:
  const Options& o_;
  service::VData v_;  // reused, so a packet allocates only its datagram
};

}  // namespace stationsim
