#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// MQTT 3.1.1 packet bytes, apart from any socket: the QoS 0 PUBLISH that the
// publish path writes itself, and the reading of libmosquitto's keep-alive
// log lines.
namespace sdk::mqtt {

// The largest remaining length the four-byte variable integer can carry.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;
// Fixed header (1 + up to 4 length bytes) and the topic's length field.
inline constexpr std::size_t kMaxPublishHeader = 7;

// Writes the head of a QoS 0 PUBLISH (no DUP, no RETAIN) of `topic` with a
// payload of `payloadSize` bytes into `out`: the fixed header and the topic's
// two length bytes; the topic and the payload follow it on the wire. Returns
// the number of bytes written, or 0 when the packet cannot be framed (a
// topic over 65535 bytes or a remaining length over kMaxRemainingLength).
std::size_t encodePublishHead(std::string_view topic, std::size_t payloadSize,
                              unsigned char (&out)[kMaxPublishHeader]);

// Appends the whole PUBLISH packet to `out`; false (and `out` unchanged)
// when it cannot be framed.
bool appendPublish(std::string& out, std::string_view topic, std::string_view payload);

// Appends a CONNECT packet of MQTT 3.1.1 with a clean session, no will and
// no credentials: the handshake of the raw publishers that benchmarks and
// tests measure the client against (the client itself connects through
// libmosquitto). False when the client id is over 65535 bytes.
bool appendConnect(std::string& out, std::string_view clientId, unsigned keepAliveSec);

// What a libmosquitto log line says about the keep-alive. libmosquitto
// reports its PINGREQ and PINGRESP only in its log text; the texts were
// checked against libmosquitto 2.0.11 ("Client <id> sending PINGREQ",
// "Client <id> received PINGRESP").
enum class PingLog { None, Sent, Answered };
PingLog pingLogOf(const char* text);

}  // namespace sdk::mqtt
