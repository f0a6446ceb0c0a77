#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"

// The station's data datagram: pure encoding and decoding, no I/O, so the
// station simulator and the fuzzers use the very same code.
namespace service {

// One parsed packet of samples of one station channel.
struct VData {
  std::int64_t GlobalChanNum = 0;
  std::int64_t DeviceNum = 0;
  std::int64_t ChanNum = 0;
  std::int64_t pkgs = 0;
  float pkgMax = 0;
  float pkgMin = 0;
  float pkgMean = 0;
  float pkgRange = 0;
  float pkgValid = 0;
  float pkgMS = 0;
  float interval = 0;
  std::vector<float> data;
};

inline constexpr std::size_t kVDataHeader = 64;     // samples start here
inline constexpr std::int64_t kMaxPkgs = 1024;      // samples per packet at most
inline constexpr std::size_t kMaxVDataSize = 4161;  // 65 + 4 * 1024
// A thousand bytes above the largest valid datagram: a longer one is read
// whole up to this and then refused by its size, rather than cut to fit
// and mistaken for a valid one.
inline constexpr std::size_t kReceiveBuffer = 5161;

// Not empty, first byte '$', last byte '!'.
bool isFramed(std::string_view b);

// A framed datagram whose second byte is 'E'.
bool isReplyCode(std::string_view b);

// Parses one data datagram into `out` (its sample vector is reused, so a
// caller that keeps one VData allocates nothing per packet). On error `out`
// is unspecified. Errors: "invalid VData format", "V data size greater than
// expected", "invalid VData format: invalid data bytes length".
sdk::Error parseVData(std::string_view bytes, VData& out);

// The datagram for a packet (pkgs is taken from data.size()).
std::string encodeVData(const VData& v);

}  // namespace service
