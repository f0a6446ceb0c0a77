#include "sdk/amqp/amqp_frame.h"

#include <algorithm>

namespace sdk::amqp {
namespace {

constexpr unsigned char kMethodFrame = 1;
constexpr unsigned char kHeaderFrame = 2;
constexpr unsigned char kBodyFrame = 3;
constexpr unsigned char kFrameEnd = 0xCE;
constexpr std::uint16_t kBasicClass = 60;
constexpr std::uint16_t kBasicPublish = 40;
// The property flags of content type (bit 15) and delivery mode (bit 12).
constexpr std::uint16_t kContentTypeAndDeliveryMode = 0x9000;
constexpr std::string_view kContentType = "text/plain";

void put8(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
}

void put16(std::string& out, unsigned v) {
  put8(out, v >> 8);
  put8(out, v);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

void putShortString(std::string& out, std::string_view s) {
  put8(out, static_cast<unsigned>(s.size()));
  out.append(s);
}

// Opens a frame whose size is filled in by closeFrame; returns where the
// size goes.
std::size_t openFrame(std::string& out, unsigned char type, std::uint16_t channel) {
  put8(out, type);
  put16(out, channel);
  const std::size_t at = out.size();
  put32(out, 0);
  return at;
}

void closeFrame(std::string& out, std::size_t sizeAt) {
  const auto size = static_cast<std::uint32_t>(out.size() - sizeAt - 4);
  for (std::size_t i = 0; i < 4; ++i) {
    out[sizeAt + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
  }
  put8(out, kFrameEnd);
}

}  // namespace

bool appendPublish(std::string& out, std::uint16_t channel, std::string_view exchange,
                   std::string_view routingKey, std::string_view body, std::uint32_t frameMax,
                   bool persistent) {
  if (exchange.size() > kMaxShortString || routingKey.size() > kMaxShortString) return false;
  // A broker never sets a limit below 4096 bytes; a smaller one must still
  // take the method and the header whole.
  const std::size_t methodFrame = kFrameOverhead + 9 + exchange.size() + routingKey.size();
  const std::size_t headerFrame = kFrameOverhead + 15 + kContentType.size() + 1;
  if (frameMax != 0 && (frameMax < methodFrame || frameMax < headerFrame)) return false;
  // The method frame: reserved short, exchange, routing key, no flags.
  std::size_t at = openFrame(out, kMethodFrame, channel);
  put16(out, kBasicClass);
  put16(out, kBasicPublish);
  put16(out, 0);
  putShortString(out, exchange);
  putShortString(out, routingKey);
  put8(out, 0);
  closeFrame(out, at);
  // The content header: class, weight 0, body size, properties.
  at = openFrame(out, kHeaderFrame, channel);
  put16(out, kBasicClass);
  put16(out, 0);
  put64(out, body.size());
  put16(out, kContentTypeAndDeliveryMode);
  putShortString(out, kContentType);
  put8(out, persistent ? 2 : 1);
  closeFrame(out, at);
  const std::size_t chunk =
      frameMax == 0 ? body.size() : static_cast<std::size_t>(frameMax) - kFrameOverhead;
  for (std::size_t off = 0; off < body.size(); off += chunk) {
    at = openFrame(out, kBodyFrame, channel);
    out.append(body.substr(off, std::min(chunk, body.size() - off)));
    closeFrame(out, at);
  }
  return true;
}

}  // namespace sdk::amqp
