#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// AMQP 0-9-1 frame bytes, apart from any socket: the basic.publish that the
// publish path writes itself, many messages to one write, where rabbitmq-c
// would write the method, the header and the body of each message apart.
namespace sdk::amqp {

// Type, channel and size before a frame's payload, and the end octet after.
inline constexpr std::size_t kFrameOverhead = 8;
inline constexpr std::size_t kMaxShortString = 255;

// Appends the frames of one basic.publish on `channel` (not mandatory, not
// immediate; content type "text/plain", delivery mode 1, or 2 when
// `persistent`, so that a durable queue keeps it across a broker restart):
// the method frame,
// the content header frame and as many body frames as a frame of at most
// `frameMax` bytes takes (0: no limit; an empty body has none). False, with
// `out` unchanged, when the exchange or the routing key is over 255 bytes
// or the method or the header frame would be larger than `frameMax`.
bool appendPublish(std::string& out, std::uint16_t channel, std::string_view exchange,
                   std::string_view routingKey, std::string_view body, std::uint32_t frameMax,
                   bool persistent = false);

}  // namespace sdk::amqp
