// The PUBLISH framing must frame any topic and payload it accepts so that
// the remaining length decodes back to exactly what follows the header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/mqtt/mqtt_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t split = data[0] % (size);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view topic = rest.substr(0, split < rest.size() ? split : rest.size());
  std::string_view payload = rest.substr(topic.size());
  std::string out;
  if (!sdk::mqtt::appendPublish(out, topic, payload)) return 0;
  if (static_cast<unsigned char>(out[0]) != 0x30) std::abort();
  std::size_t len = 0, mul = 1, i = 1;
  for (;; ++i) {
    if (i > 4) std::abort();
    auto b = static_cast<unsigned char>(out[i]);
    len += (b & 0x7f) * mul;
    mul *= 128;
    if (!(b & 0x80)) break;
  }
  if (len != out.size() - i - 1) std::abort();
  std::size_t tlen =
      (static_cast<unsigned char>(out[i + 1]) << 8) | static_cast<unsigned char>(out[i + 2]);
  if (tlen != topic.size()) std::abort();
  if (std::string_view(out).substr(i + 3, tlen) != topic) std::abort();
  if (std::string_view(out).substr(i + 3 + tlen) != payload) std::abort();
  return 0;
}
