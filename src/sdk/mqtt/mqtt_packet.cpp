#include "sdk/mqtt/mqtt_packet.h"

#include <cstring>

namespace sdk::mqtt {

std::size_t encodePublishHead(std::string_view topic, std::size_t payloadSize,
                              unsigned char (&out)[kMaxPublishHeader]) {
  if (topic.size() > 0xffff) return 0;
  const std::size_t fixed = 2 + topic.size();
  if (payloadSize > kMaxRemainingLength - fixed) return 0;
  std::size_t remaining = fixed + payloadSize;
  std::size_t n = 0;
  out[n++] = 0x30;  // PUBLISH, QoS 0
  do {
    auto b = static_cast<unsigned char>(remaining % 128);
    remaining /= 128;
    out[n++] = remaining ? static_cast<unsigned char>(b | 0x80) : b;
  } while (remaining);
  out[n++] = static_cast<unsigned char>(topic.size() >> 8);
  out[n++] = static_cast<unsigned char>(topic.size() & 0xff);
  return n;
}

bool appendPublish(std::string& out, std::string_view topic, std::string_view payload) {
  unsigned char head[kMaxPublishHeader];
  const std::size_t n = encodePublishHead(topic, payload.size(), head);
  if (n == 0) return false;
  out.reserve(out.size() + n + topic.size() + payload.size());
  out.append(reinterpret_cast<const char*>(head), n).append(topic).append(payload);
  return true;
}

namespace {

void appendRemainingLength(std::string& out, std::size_t n) {
  do {
    auto b = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
}

void appendU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

bool appendConnect(std::string& out, std::string_view clientId, unsigned keepAliveSec) {
  if (clientId.size() > 0xffff || keepAliveSec > 0xffff) return false;
  std::string body("\x00\x04MQTT\x04\x02", 8);  // protocol name, level 4, clean session
  appendU16(body, keepAliveSec);
  appendU16(body, clientId.size());
  body.append(clientId);
  out.push_back(static_cast<char>(0x10));
  appendRemainingLength(out, body.size());
  out.append(body);
  return true;
}

PingLog pingLogOf(const char* text) {
  if (text == nullptr) return PingLog::None;
  if (std::strstr(text, "sending PINGREQ") != nullptr) return PingLog::Sent;
  if (std::strstr(text, "received PINGRESP") != nullptr) return PingLog::Answered;
  return PingLog::None;
}

}  // namespace sdk::mqtt
