/*
 * Turns the station's data datagram into a VData and back. Both directions use one layout: '$' and
 * 'V', four 32-bit integers from byte 2, seven floats from byte 18, samples from byte 64 and a
 * closing '!'. The parser reads the header before it has checked the length, which u32At makes
 * possible for short input, and then lets the declared sample count decide the exact size.
 */
#include "service/data.h"

#include <bit>
#include <cstring>

namespace service {
namespace {

// Header fields are little-endian whatever the host; bytes past the end of
// a short datagram read as zero.
std::uint32_t u32At(std::string_view b, std::size_t off) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t at = off + i;
    // Going through unsigned char keeps a byte such as 0xFF from being sign-extended over the
    // higher bytes.
    std::uint32_t byte = at < b.size() ? static_cast<unsigned char>(b[at]) : 0u;
    v |= byte << (8 * i);
  }
  return v;
}

float f32At(std::string_view b, std::size_t off) {
  std::uint32_t bits = u32At(b, off);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Writes without a bounds check, so `out` must already hold off + 4 bytes.
void putU32(std::string& out, std::size_t off, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putF32(std::string& out, std::size_t off, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  putU32(out, off, bits);
}

}  // namespace

bool isFramed(std::string_view b) {
  return !b.empty() && b.front() == '$' && b.back() == '!';
}

bool isReplyCode(std::string_view b) {
  return isFramed(b) && b.size() >= 2 && b[1] == 'E';
}

sdk::Error parseVData(std::string_view b, VData& out) {
  if (!isFramed(b) || b.size() < 2 || b[1] != 'V') return sdk::Error("invalid VData format");
  out.GlobalChanNum = u32At(b, 2);
  out.DeviceNum = u32At(b, 6);
  out.ChanNum = u32At(b, 10);
  out.pkgs = u32At(b, 14);
  out.pkgMax = f32At(b, 18);
  out.pkgMin = f32At(b, 22);
  out.pkgMean = f32At(b, 26);
  out.pkgRange = f32At(b, 30);
  out.pkgValid = f32At(b, 34);
  out.pkgMS = f32At(b, 38);
  out.interval = f32At(b, 42);
  // The count was widened from 32 unsigned bits, so it cannot be negative; bounding it first keeps
  // 4 * n at 4096 or less.
  if (out.pkgs > kMaxPkgs) return sdk::Error("V data size greater than expected");
  const auto n = static_cast<std::size_t>(out.pkgs);
  // Exact match, closing '!' included: no samples need 65 bytes, 1024 need 4161.
  if (b.size() != kVDataHeader + 4 * n + 1) {
    return sdk::Error("invalid VData format: invalid data bytes length");
  }
  out.data.resize(n);
  if constexpr (std::endian::native == std::endian::little) {
    // The samples are laid out as the host keeps floats: one copy.
    if (n > 0) std::memcpy(out.data.data(), b.data() + kVDataHeader, 4 * n);
  } else {
    for (std::size_t i = 0; i < n; ++i) out.data[i] = f32At(b, kVDataHeader + 4 * i);
  }
  return {};
}

std::string encodeVData(const VData& v) {
  const std::size_t n = v.data.size();
  // The zero fill also settles bytes 46 to 63, which no field below writes.
  std::string out(kVDataHeader + 4 * n + 1, '\0');
  out[0] = '$';
  out[1] = 'V';
  putU32(out, 2, static_cast<std::uint32_t>(v.GlobalChanNum));
  putU32(out, 6, static_cast<std::uint32_t>(v.DeviceNum));
  putU32(out, 10, static_cast<std::uint32_t>(v.ChanNum));
  putU32(out, 14, static_cast<std::uint32_t>(n));
  putF32(out, 18, v.pkgMax);
  putF32(out, 22, v.pkgMin);
  putF32(out, 26, v.pkgMean);
  putF32(out, 30, v.pkgRange);
  putF32(out, 34, v.pkgValid);
  putF32(out, 38, v.pkgMS);
  putF32(out, 42, v.interval);
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(out.data() + kVDataHeader, v.data.data(), 4 * n);
  } else {
    for (std::size_t i = 0; i < n; ++i) putF32(out, kVDataHeader + 4 * i, v.data[i]);
  }
  out.back() = '!';
  return out;
}

}  // namespace service
