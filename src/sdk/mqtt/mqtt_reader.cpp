// The reading of a broker's byte stream: a fixed header, a variable length
// and a body that must match the packet type exactly. A stream cut anywhere
// gives the same packets as the whole; anything else a broker might send is
// refused, so that the session never acts on half-understood bytes.

#include <algorithm>
#include <string>

#include "sdk/mqtt/mqtt_packet.h"

namespace sdk::mqtt {
namespace {

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}

// Compacting below this many consumed bytes would copy more than it saves.
constexpr std::size_t kCompactAt = 4096;

}  // namespace

void Reader::compact() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ >= kCompactAt && pos_ * 2 >= end_) {
    buf_.erase(0, pos_);
    end_ -= pos_;
    pos_ = 0;
  }
}

char* Reader::prepare(std::size_t n) {
  if (!error_.empty()) {
    // Somewhere to receive into that is never read.
    buf_.resize(std::max(buf_.size(), n));
    return buf_.data();
  }
  compact();
  if (buf_.size() < end_ + n) buf_.resize(end_ + n);
  return buf_.data() + end_;
}

void Reader::commit(std::size_t got) {
  if (error_.empty()) end_ = std::min(end_ + got, buf_.size());
}

void Reader::feed(std::string_view bytes) {
  if (!error_.empty() || bytes.empty()) return;
  std::copy(bytes.begin(), bytes.end(), prepare(bytes.size()));
  commit(bytes.size());
}

Reader::Status Reader::refuse(std::string why) {
  error_ = "mqtt: malformed packet from the broker: " + std::move(why);
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = end_ = 0;
  return Status::Malformed;
}

namespace {

// The body's checks per packet type; empty when the packet is sound. One
// case per packet type, each short: the switch, not any case, is what the
// complexity count sees.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::string parseBody(PacketType type, std::uint8_t flags, std::string_view body, Packet& p) {
  switch (type) {
    case kConnack:
      if (flags != 0 || body.size() != 2) return "CONNACK of the wrong shape";
      if (static_cast<unsigned char>(body[0]) & 0xfe) return "CONNACK with reserved flags set";
      p.sessionPresent = body[0] != 0;
      p.returnCode = static_cast<std::uint8_t>(body[1]);
      if (p.returnCode != 0 && p.sessionPresent) return "refusing CONNACK with a session";
      return {};
    case kPuback:
      if (flags != 0 || body.size() != 2) return "PUBACK of the wrong shape";
      p.packetId = u16(body, 0);
      if (p.packetId == 0) return "PUBACK of packet id 0";
      return {};
    case kPingresp:
      if (flags != 0 || !body.empty()) return "PINGRESP of the wrong shape";
      return {};
    case kSuback:
      if (flags != 0 || body.size() < 3) return "SUBACK of the wrong shape";
      p.packetId = u16(body, 0);
      if (p.packetId == 0) return "SUBACK of packet id 0";
      p.grantedQos = body.substr(2);
      for (char c : p.grantedQos) {
        auto q = static_cast<unsigned char>(c);
        if (q > 2 && q != 0x80) return "SUBACK with return code " + std::to_string(q);
      }
      return {};
    case kPublish: {
      p.qos = (flags >> 1) & 3;
      if (p.qos == 3) return "PUBLISH at QoS 3";
      if (p.qos == 0 && (flags & 0x08)) return "PUBLISH at QoS 0 marked as a duplicate";
      if (body.size() < 2) return "PUBLISH without a topic";
      const std::size_t tlen = u16(body, 0);
      const std::size_t idSize = p.qos ? 2 : 0;
      if (body.size() < 2 + tlen + idSize) return "PUBLISH shorter than its topic";
      p.topic = body.substr(2, tlen);
      if (std::string_view fault = publishTopicFault(p.topic); !fault.empty()) {
        return "PUBLISH with " + std::string(fault);
      }
      if (p.qos) {
        p.packetId = u16(body, 2 + tlen);
        if (p.packetId == 0) return "PUBLISH of packet id 0";
      }
      p.payload = body.substr(2 + tlen + idSize);
      return {};
    }
    default:
      return "unexpected packet type " + std::to_string(static_cast<int>(type));
  }
}

}  // namespace

Reader::Status Reader::next(Packet& p) {
  if (!error_.empty()) return Status::Malformed;
  const std::string_view b(buf_.data() + pos_, end_ - pos_);
  if (b.empty()) return Status::NeedMore;
  // The type is checked before the length: a stream of garbage is refused
  // from its first byte, not after buffering a bogus length.
  const auto first = static_cast<unsigned char>(b[0]);
  const auto type = static_cast<PacketType>(first >> 4);
  if (type != kConnack && type != kPuback && type != kPingresp && type != kSuback &&
      type != kPublish) {
    return refuse("unexpected packet type " + std::to_string(static_cast<int>(type)));
  }
  std::size_t length = 0;
  std::size_t i = 1;
  for (std::size_t shift = 0;; shift += 7, ++i) {
    if (i > 4) return refuse("remaining length over four bytes");
    if (i >= b.size()) return Status::NeedMore;
    const auto c = static_cast<unsigned char>(b[i]);
    length |= static_cast<std::size_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) break;
  }
  ++i;
  if (i + length > maxPacket_) {
    return refuse("packet of " + std::to_string(i + length) + " bytes over the limit of " +
                  std::to_string(maxPacket_));
  }
  if (b.size() < i + length) return Status::NeedMore;
  p = Packet{};
  p.type = type;
  p.flags = static_cast<std::uint8_t>(first & 0x0f);
  p.size = i + length;
  if (std::string why = parseBody(type, p.flags, b.substr(i, length), p); !why.empty()) {
    return refuse(std::move(why));
  }
  pos_ += p.size;
  return Status::Packet;
}

}  // namespace sdk::mqtt
