// The packets a client sends, framed by hand: each is a fixed header, a
// remaining length and a few length-prefixed fields.

#include "sdk/mqtt/mqtt_packet.h"

#include "sdk/core/utf8.h"

namespace sdk::mqtt {
namespace {

// Emits base-128 digits, lowest first, with the top bit set on every byte but the last: 321 is 2 *
// 128 + 65 and becomes 0xC1 0x02. The test sits at the end of the loop so that 0 still gives one
// byte. Nothing here checks the four-byte limit; callers must keep n within it.
void appendRemainingLength(std::string& out, std::size_t n) {
  do {
    auto b = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
}

// High byte first. Bits above the low 16 are dropped silently, so callers check sizes beforehand.
void appendU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void appendField(std::string& out, std::string_view s) {
  appendU16(out, s.size());
  out.append(s);
}

void appendPacket(std::string& out, unsigned char first, std::string_view body) {
  out.push_back(static_cast<char>(first));
  appendRemainingLength(out, body.size());
  out.append(body);
}

}  // namespace

// The topic's bytes are not written, only counted: the caller appends them after the head, then
// the id and payload that bodySize covers.
std::size_t encodePublishHead(std::string_view topic, std::size_t bodySize,
                              unsigned char (&out)[kMaxPublishHeader], int qos) {
  if (topic.size() > 0xffff || (qos != 0 && qos != 1)) return 0;
  const std::size_t fixed = 2 + topic.size();
  // Subtracting from the limit cannot underflow, as fixed is at most 65537, while adding an
  // enormous bodySize first could wrap. Passing this test also keeps the length to four bytes, so
  // the head fits in `out`.
  if (bodySize > kMaxRemainingLength - fixed) return 0;
  std::size_t remaining = fixed + bodySize;
  std::size_t n = 0;
  // Packet type 3 in the high four bits, QoS in bits 1 and 2: 0x30 at QoS 0, 0x32 at QoS 1.
  out[n++] = static_cast<unsigned char>(0x30 | (qos << 1));
  do {
    auto b = static_cast<unsigned char>(remaining % 128);
    remaining /= 128;
    out[n++] = remaining ? static_cast<unsigned char>(b | 0x80) : b;
  } while (remaining);
  out[n++] = static_cast<unsigned char>(topic.size() >> 8);
  out[n++] = static_cast<unsigned char>(topic.size() & 0xff);
  return n;
}

bool appendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos,
                   std::uint16_t packetId) {
  if (qos == 1 && packetId == 0) return false;
  const std::size_t idSize = qos == 1 ? 2 : 0;
  // Keeps the sum idSize + payload.size() from wrapping; encodePublishHead then applies the exact
  // limit with the topic included.
  if (payload.size() > kMaxRemainingLength) return false;
  unsigned char head[kMaxPublishHeader];
  const std::size_t n = encodePublishHead(topic, idSize + payload.size(), head, qos);
  if (n == 0) return false;
  out.reserve(out.size() + n + topic.size() + idSize + payload.size());
  out.append(reinterpret_cast<const char*>(head), n).append(topic);
  if (idSize) appendU16(out, packetId);
  out.append(payload);
  return true;
}

bool appendConnect(std::string& out, const ConnectFields& f) {
  const bool withUser = !f.username.empty();
  const bool withPassword = withUser && !f.password.empty();
  // The password's length counts even when it is not sent for want of a user name.
  if (f.clientId.size() > 0xffff || f.keepAliveSec > 0xffff || f.username.size() > 0xffff ||
      f.password.size() > 0xffff) {
    return false;
  }
  // With a user name, a password and a clean session the flags come to 0xC2. They must agree with
  // the fields appended below, whose order the protocol fixes.
  unsigned char flags = f.cleanSession ? 0x02 : 0x00;
  if (withUser) flags |= 0x80;
  if (withPassword) flags |= 0x40;
  // The explicit length is needed because the literal starts with a zero byte, where a plain C
  // string would end.
  std::string body("\x00\x04MQTT\x04", 7);  // protocol name and level 4
  body.push_back(static_cast<char>(flags));
  appendU16(body, f.keepAliveSec);
  appendField(body, f.clientId);
  if (withUser) appendField(body, f.username);
  if (withPassword) appendField(body, f.password);
  appendPacket(out, 0x10, body);
  return true;
}

bool appendConnect(std::string& out, std::string_view clientId, unsigned keepAliveSec) {
  return appendConnect(out, ConnectFields{clientId, keepAliveSec, {}, {}, true});
}

void appendPuback(std::string& out, std::uint16_t packetId) {
  out.append("\x40\x02", 2);
  appendU16(out, packetId);
}

void appendPingreq(std::string& out) {
  out.append("\xc0\x00", 2);
}

void appendDisconnect(std::string& out) {
  out.append("\xe0\x00", 2);
}

// The body is built apart, so a bad filter late in the list leaves `out` untouched.
bool appendSubscribe(std::string& out, std::uint16_t packetId,
                     std::span<const std::string_view> filters, int qos) {
  if (packetId == 0 || filters.empty() || qos < 0 || qos > 2) return false;
  std::string body;
  appendU16(body, packetId);
  for (std::string_view f : filters) {
    if (f.empty() || f.size() > 0xffff) return false;
    appendField(body, f);
    body.push_back(static_cast<char>(qos));
  }
  if (body.size() > kMaxRemainingLength) return false;
  appendPacket(out, 0x82, body);  // SUBSCRIBE's reserved flags are 0010
  return true;
}

std::string_view publishTopicFault(std::string_view topic) {
  if (topic.empty()) return "empty topic";
  if (topic.size() > 0xffff) return "topic over 65535 bytes";
  for (std::size_t i = 0; i < topic.size();) {
    char32_t c = 0;
    const std::size_t n = utf8::decode(topic, i, c);
    // A zero size marks undecodable bytes; returning on it also guarantees that the loop advances.
    if (n == 0) return "topic not UTF-8";
    if (c == '+' || c == '#') return "wildcard in topic";
    // U+0000 is forbidden outright, and brokers drop a client for control
    // characters too.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return "control character in topic";
    i += n;
  }
  return {};
}

std::string connackText(int returnCode) {
  switch (returnCode) {
    case 0:
      return "Connection Accepted.";
    case 1:
      return "Connection Refused: unacceptable protocol version.";
    case 2:
      return "Connection Refused: identifier rejected.";
    case 3:
      return "Connection Refused: broker unavailable.";
    case 4:
      return "Connection Refused: bad user name or password.";
    case 5:
      return "Connection Refused: not authorised.";
    // The reader passes on any return code byte, so values above 5 end up here.
    default:
      return "Connection Refused: unknown reason.";
  }
}

}  // namespace sdk::mqtt
