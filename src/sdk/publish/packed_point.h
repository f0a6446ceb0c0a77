#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "sdk/core/error.h"
#include "sdk/core/json.h"

// The two forms of a data message. The text form is what the brokers get;
// the packed form is what the on-disk buffer keeps: the same bytes, except
// that each number of a field, and the time, is a marker byte and the
// number's binary value, and each fixed word of the message but the first is
// one marker byte. A sample's digits take some 19 bytes, its packed value 5;
// unpacking writes the digits with the very formatter the text form uses, so
// the brokers get the bytes they would have got without the buffer.
//
// The markers are control bytes, which the text of a message never holds raw:
// the writer escapes them in strings and names, numbers are digits, and
// every other value is checked when it is packed (a record writes its own
// JSON, and one that writes a control byte keeps its point in text form).
namespace sdk::packed {

inline constexpr char kFloatMark = '\x01';   // then the float, 4 bytes, little-endian
inline constexpr char kDoubleMark = '\x02';  // then the double, 8 bytes, little-endian
inline constexpr char kTimeMark = '\x03';    // then the time, 8 bytes, little-endian, signed; last
inline constexpr char kWordMark = '\x04';    // the next fixed word

// The fixed words of a data message, in the order they come: the uid, model
// id, node id and fields follow the first four, the time the last, and '}'
// ends the message.
inline constexpr std::array<std::string_view, 5> kWords = {
    "{\"uid\":", ",\"modelId\":", ",\"nodeId\":", ",\"fields\":", ",\"time\":"};
inline constexpr std::size_t kTimeWord = 4;

// Whether a byte may stand in the packed form as itself.
constexpr bool isText(char c) {
  return static_cast<unsigned char>(c) >= 0x20;
}

inline void putLe(std::string& out, char mark, std::uint64_t v, int bytes) {
  char b[9];
  b[0] = mark;
  for (int i = 0; i < bytes; ++i) b[1 + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, static_cast<std::size_t>(bytes) + 1);
}

// What the brokers get.
struct TextForm {
  static void word(std::string& out, std::size_t w) { out += kWords[w]; }
  static Error number(std::string& out, double d) { return json::appendFloat64(out, d); }
  static void time(std::string& out, std::int64_t t) {
    out += kWords[kTimeWord];
    json::appendInt(out, t);
    out += '}';
  }
  static constexpr bool fits(std::string_view /*text*/) { return true; }
};

// What the buffer keeps.
struct PackedForm {
  // Every message begins with the first word: it goes without a mark.
  static void word(std::string& out, std::size_t w) {
    if (w > 0) out += kWordMark;
  }
  static Error number(std::string& out, double d) {
    // NaN and the infinities are refused by the writer, in its words.
    if (!std::isfinite(d)) return json::appendFloat64(out, d);
    if (std::fabs(d) <= std::numeric_limits<float>::max()) {
      const auto f = static_cast<float>(d);
      // By the bits, so that -0.0 stays itself.
      if (std::bit_cast<std::uint64_t>(static_cast<double>(f)) == std::bit_cast<std::uint64_t>(d)) {
        putLe(out, kFloatMark, std::bit_cast<std::uint32_t>(f), 4);
        return {};
      }
    }
    putLe(out, kDoubleMark, std::bit_cast<std::uint64_t>(d), 8);
    return {};
  }
  static void time(std::string& out, std::int64_t t) {
    putLe(out, kTimeMark, static_cast<std::uint64_t>(t), 8);
  }
  // Text written as it is (a value other than a number) packs only when it
  // holds no byte that could pass for a marker.
  static bool fits(std::string_view text) {
    for (char c : text) {
      if (!isText(c)) return false;
    }
    return true;
  }
};

}  // namespace sdk::packed

namespace sdk {

// The text form of a packed data message, appended to `out`: exactly what
// appendPoint wrote for the point. Fails on bytes no packing makes (a
// marker out of place, a value cut short, a number JSON cannot hold, a
// control byte); `out` is then as it was.
Error unpackPoint(std::string_view packed, std::string& out);

}  // namespace sdk
