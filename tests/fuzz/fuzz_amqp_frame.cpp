// The basic.publish framing must frame any names and body it accepts so
// that the frames split back at their sizes, each ends with the frame end,
// none is larger than the frame limit, and the bodies join to the message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/amqp/amqp_frame.h"

namespace {

std::uint64_t be(const std::string& s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t frameMax = data[0] == 0 ? 0 : 8u + data[0] * 3u;
  const std::size_t split = data[1];
  const std::uint16_t channel = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
  std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
  std::string_view key = rest.substr(0, split < rest.size() ? split : rest.size());
  std::string_view body = rest.substr(key.size());
  std::string out;
  if (!sdk::amqp::appendPublish(out, channel, "data", key, body, frameMax)) {
    if (!out.empty() || frameMax == 0 || (frameMax >= 17 + 4 + key.size() && frameMax >= 34)) {
      std::abort();
    }
    return 0;
  }
  std::size_t at = 0;
  int n = 0;
  std::string joined;
  while (at < out.size()) {
    if (out.size() - at < 8) std::abort();
    const auto len = static_cast<std::size_t>(be(out, at + 3, 4));
    if (at + 8 + len > out.size()) std::abort();
    if (static_cast<unsigned char>(out[at + 7 + len]) != 0xCE) std::abort();
    if (be(out, at + 1, 2) != channel) std::abort();
    if (frameMax != 0 && len + 8 > frameMax) std::abort();
    const auto type = static_cast<unsigned char>(out[at]);
    if (type != (n == 0 ? 1 : n == 1 ? 2 : 3)) std::abort();
    if (n == 0 && (static_cast<unsigned char>(out[at + 7 + 6]) != 4 ||
                   static_cast<unsigned char>(out[at + 7 + 11]) != key.size())) {
      std::abort();
    }
    if (n == 1 && be(out, at + 7 + 4, 8) != body.size()) std::abort();
    if (n >= 2) joined.append(out, at + 7, len);
    at += 8 + len;
    ++n;
  }
  if (joined != body) std::abort();
  return 0;
}
