/*
 * Computes the samples of one packet, adds their statistics and encodes the result as a datagram.
 * Sample times come from the packet number alone, so packets can be built in any order. The record
 * being filled is a shared member, so one PacketSource serves one thread at a time.
 */
#include "packets.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace stationsim {

double PacketSource::sample(std::uint32_t channel, double seconds) const {
  // Channels are shifted by a sixteenth of a period each, so that they can
  // be told apart in a plot.
  const double shift = static_cast<double>(channel % 16) / 16.0;
  const double cycles = o_.frequency * seconds + shift;
  switch (o_.waveform) {
    case Waveform::Sine:
      return o_.amplitude * std::sin(2 * std::numbers::pi * cycles);
    case Waveform::Ramp:
      // The fraction of the cycle is stretched from 0..1 to -1..1: 0.25 gives -0.5 times the
      // amplitude.
      return o_.amplitude * (2 * (cycles - std::floor(cycles)) - 1);
    case Waveform::Constant:
      break;
  }
  return o_.amplitude;
}

std::string PacketSource::packet(std::uint32_t channel, std::uint64_t k) {
  auto it = o_.scale.find(channel);
  const std::uint32_t factor = it == o_.scale.end() ? 1 : it->second;
  // Exact, because parseOptions refuses a factor that does not divide pkgs.
  const std::uint32_t n = o_.pkgs / factor;
  v_.GlobalChanNum = channel;
  v_.DeviceNum = o_.deviceNum;
  v_.ChanNum = channel;
  v_.interval = static_cast<float>(o_.interval);
  v_.data.resize(n);
  double sum = 0, squares = 0;
  const std::uint64_t first = k * o_.pkgs;
  for (std::uint32_t j = 0; j < n; ++j) {
    const double step = static_cast<double>(first + std::uint64_t{j} * factor);
    const float x = static_cast<float>(sample(channel, step * o_.interval));
    v_.data[j] = x;
    sum += x;
    squares += static_cast<double>(x) * x;
  }
  // An empty packet has no minimum to point at and no count to divide by.
  if (n == 0) {
    v_.pkgMax = v_.pkgMin = v_.pkgMean = v_.pkgRange = v_.pkgMS = 0;
  } else {
    auto [lo, hi] = std::minmax_element(v_.data.begin(), v_.data.end());
    v_.pkgMax = *hi;
    v_.pkgMin = *lo;
    v_.pkgRange = *hi - *lo;
    v_.pkgMean = static_cast<float>(sum / n);
    v_.pkgMS = static_cast<float>(squares / n);
  }
  v_.pkgValid = static_cast<float>(n);
  return service::encodeVData(v_);
}

}  // namespace stationsim
