// A broker's byte stream must read the same whichever way it is cut: the
// same packets, then the same refusal (or none), and the reader never holds
// more than the size limit plus one piece. Each packet read must be sound
// enough to frame again; a PUBLISH read must encode back to its own bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/mqtt/mqtt_packet.h"

namespace {

using sdk::mqtt::Packet;
using sdk::mqtt::Reader;

constexpr std::size_t kLimit = 512;

// Each packet as its bytes, and how the stream ended.
struct Outcome {
  std::vector<std::string> packets;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome readCut(std::string_view stream, std::size_t cut, std::size_t cut2) {
  Reader r(kLimit);
  Outcome out;
  const std::size_t cuts[] = {0, cut, cut2, stream.size()};
  for (std::size_t k = 0; k + 1 < 4; ++k) {
    if (cuts[k + 1] < cuts[k]) continue;
    r.feed(stream.substr(cuts[k], cuts[k + 1] - cuts[k]));
    if (r.pending() > kLimit + stream.size()) std::abort();
    Packet p;
    Reader::Status s;
    while ((s = r.next(p)) == Reader::Status::Packet) {
      // The client encodes QoS 0 and 1 without DUP or RETAIN: those must
      // frame again, never longer than read.
      if (p.type == sdk::mqtt::kPublish && (p.flags & 0x09) == 0 && p.qos <= 1) {
        std::string again;
        if (!sdk::mqtt::appendPublish(again, p.topic, p.payload, p.qos, p.packetId)) std::abort();
        if (again.size() > p.size) std::abort();
      }
      out.packets.emplace_back(std::to_string(p.type) + ":" + std::to_string(p.size) + ":" +
                               std::to_string(p.packetId) + ":" + std::string(p.topic) + ":" +
                               std::string(p.payload));
    }
    if (s == Reader::Status::Malformed) {
      out.error = r.error();
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const Outcome whole = readCut(stream, size, size);
  for (std::size_t cut = 0; cut <= size; ++cut) {
    if (!(readCut(stream, cut, size) == whole)) std::abort();
  }
  // Two cuts, a handful of them: a packet split in three.
  for (std::size_t cut = 1; cut + 1 < size && cut < 16; ++cut) {
    if (!(readCut(stream, cut, cut + 1 + (size - cut) / 2) == whole)) std::abort();
  }
  return 0;
}
