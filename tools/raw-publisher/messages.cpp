/*
 * Encodes each device's messages once and afterwards rewrites only their time digits, so that a
 * send costs no encoding. For each step, encodeAll() samples every channel, encodes a point with a
 * placeholder time and appends the packet to the device's buffer, noting its start in offsets_.
 * stamped() finds a packet by those offsets and overwrites the digits in place. This needs an
 * encoder that writes the time last.
 */
#include "messages.h"

#include <memory>

#include "../station-sim/packets.h"
#include "models/models.h"
#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/publish/publish.h"

namespace rawpub {
namespace {

// A stand-in "time" of the width every stamp from 2001 to 2286 has.
constexpr std::int64_t kPlaceholderTime = 1'000'000'000'000;
constexpr std::size_t kTimeDigits = 13;

std::string tagId(int channel) {
  return std::string(channel < 10 ? "ch0" : "ch") + std::to_string(channel);
}

}  // namespace

std::string_view DeviceMessages::stamped(std::uint64_t k, std::int64_t unixMs) {
  // The ring must not be empty, as the modulo would divide by zero; encodeAll() puts at least one
  // packet in it.
  const std::size_t i = static_cast<std::size_t>(k % offsets_.size());
  const std::size_t begin = offsets_[i];
  const std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : buf_.size();
  // The packet ends with the digits and the closing brace.
  char* digit = buf_.data() + end - 2;
  // Digits are written from the last to the first: a time ending in 123 puts down 3, then 2, then
  // 1. The length never changes, so the packet's length field stays right.
  for (std::size_t n = 0; n < kTimeDigits; ++n, --digit) {
    *digit = static_cast<char>('0' + unixMs % 10);
    unixMs /= 10;
  }
  return std::string_view(buf_.data() + begin, end - begin);
}

sdk::Result<std::vector<DeviceMessages>> encodeAll(const Plan& plan) {
  // The tags as the driver holds them: records whose JSON form the host reads.
  std::vector<sdk::Value> tags;
  for (int c = 1; c <= plan.channels; ++c) {
    models::Tag t;
    t.ID = tagId(c);
    t.Num = c;
    t.FreqScale = 1;
    tags.push_back(sdk::Value::makeRecord(std::make_shared<const models::TagRecord>(t)));
  }
  stationsim::Options station;
  station.interval = plan.interval;
  stationsim::PacketSource samples(station);

  // An unset ring takes one round's worth of packets, and at least 1.
  const std::uint32_t ring = plan.ring ? plan.ring : (plan.pkgs ? plan.pkgs : 1);
  std::vector<DeviceMessages> all(static_cast<std::size_t>(plan.devices));
  std::string payload;
  for (int d = 0; d < plan.devices; ++d) {
    DeviceMessages& dm = all[static_cast<std::size_t>(d)];
    sdk::Point p;
    p.Uid = p.NodeId = plan.uidPrefix + std::to_string(d);
    p.ModelId = plan.modelId;
    p.UnixTime = kPlaceholderTime;
    const std::string topic = "data/" + p.Uid;
    for (std::uint32_t step = 0; step < ring; ++step) {
      p.Fields.clear();
      for (int c = 1; c <= plan.channels; ++c) {
        const double at = static_cast<double>(step) * plan.interval;
        const auto x = static_cast<float>(samples.sample(static_cast<std::uint32_t>(c), at));
        p.Fields.push_back(
            sdk::Field{tags[static_cast<std::size_t>(c - 1)], sdk::Value::makeFloat32(x)});
      }
      if (sdk::Error e = sdk::encodePoint(p, payload)) return {{}, e};
      dm.offsets_.push_back(dm.buf_.size());
      if (!sdk::mqtt::appendPublish(dm.buf_, topic, payload)) {
        return {{}, sdk::Error("a data message too long for one PUBLISH")};
      }
    }
    // Checks the device's last packet: the 13 characters before the final brace must be the
    // placeholder, or stamped() would overwrite other data.
    if (dm.buf_.size() < kTimeDigits + 2 ||
        dm.buf_.compare(dm.buf_.size() - kTimeDigits - 1, kTimeDigits,
                        std::to_string(kPlaceholderTime)) != 0) {
      return {{}, sdk::Error("the data message does not end with its time")};
    }
  }
  return {std::move(all), {}};
}

}  // namespace rawpub
