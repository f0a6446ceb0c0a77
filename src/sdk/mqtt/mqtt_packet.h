#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// MQTT 3.1.1 packet bytes, apart from any socket: the packets a publisher
// (and the tools' subscribers) send, and an incremental reader of what a
// broker sends back. Nothing here allocates beyond the strings it is given.
namespace sdk::mqtt {

// The largest remaining length the four-byte variable integer can carry.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;
// Fixed header (1 + up to 4 length bytes) and the topic's length field.
inline constexpr std::size_t kMaxPublishHeader = 7;

enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kSubscribe = 8,
  kSuback = 9,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// Writes the head of a PUBLISH (no DUP, no RETAIN) at `qos` (0 or 1) of
// `topic` with `bodySize` bytes after the topic (the packet id, at QoS 1,
// and the payload) into `out`: the fixed header and the topic's two length
// bytes. Returns the number of bytes written, or 0 when the packet cannot
// be framed (a topic over 65535 bytes or a remaining length over
// kMaxRemainingLength).
std::size_t encodePublishHead(std::string_view topic, std::size_t bodySize,
                              unsigned char (&out)[kMaxPublishHeader], int qos = 0);

// Appends the whole PUBLISH packet to `out`; at QoS 1 `packetId` (not 0)
// follows the topic. False (and `out` unchanged) when it cannot be framed.
bool appendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos = 0,
                   std::uint16_t packetId = 0);

// What a CONNECT carries: always MQTT 3.1.1 (level 4) and no will.
struct ConnectFields {
  std::string_view clientId;
  unsigned keepAliveSec = 60;
  std::string_view username;  // sent only when not empty
  std::string_view password;  // sent only when not empty and with a user name
  bool cleanSession = true;
};

// Appends a CONNECT packet; false when a field is too long to frame.
bool appendConnect(std::string& out, const ConnectFields& f);
// A clean session without credentials: the raw publishers' handshake.
bool appendConnect(std::string& out, std::string_view clientId, unsigned keepAliveSec);

void appendPuback(std::string& out, std::uint16_t packetId);
void appendPingreq(std::string& out);
void appendDisconnect(std::string& out);
// One SUBSCRIBE of `filters`, each at `qos`; false when it cannot be framed
// (no filter, an empty or over-long filter, packet id 0).
bool appendSubscribe(std::string& out, std::uint16_t packetId,
                     std::span<const std::string_view> filters, int qos);

// Whether `topic` may be published to: 1 to 65535 bytes of UTF-8 without
// wildcards, U+0000 or control characters. Empty when it may, else why not.
std::string_view publishTopicFault(std::string_view topic);

// The text of a CONNACK return code (the wording libmosquitto used, which
// the console lines have always shown).
std::string connackText(int returnCode);

// One packet read from a broker. The views point into the reader's buffer
// and stay valid until the reader is fed again.
struct Packet {
  PacketType type{};
  std::uint8_t flags = 0;       // the fixed header's low four bits
  std::uint16_t packetId = 0;   // PUBACK, SUBACK, PUBLISH at QoS 1 or 2
  std::uint8_t returnCode = 0;  // CONNACK
  bool sessionPresent = false;  // CONNACK
  int qos = 0;                  // PUBLISH
  std::string_view topic;       // PUBLISH
  std::string_view payload;     // PUBLISH
  std::string_view grantedQos;  // SUBACK: one byte per filter
  std::size_t size = 0;         // the whole packet's bytes on the wire
};

// Reads the packets a broker sends out of a byte stream cut anywhere.
// Anything a broker may not send (a client's packet type, reserved flags,
// a wrong length, a PUBLISH with a wildcard topic...) is refused with a
// clear error, as is a packet over the size limit, before its body is even
// buffered; after a refusal the reader stays refused.
class Reader {
 public:
  enum class Status { Packet, NeedMore, Malformed };

  explicit Reader(std::size_t maxPacket = std::size_t{64} * 1024) : maxPacket_(maxPacket) {}

  // Appends received bytes. Views of packets already returned end here.
  void feed(std::string_view bytes);
  // Room for `n` bytes to receive into in place, then commit() of how many
  // came: feed() without the copy. Views of packets returned end here too.
  char* prepare(std::size_t n);
  void commit(std::size_t got);
  // The next whole packet, NeedMore when the buffer holds none yet, or
  // Malformed with error() set.
  Status next(Packet& p);
  const std::string& error() const { return error_; }
  // Buffered bytes not yet returned as a packet.
  std::size_t pending() const { return end_ - pos_; }

 private:
  Status refuse(std::string why);
  void compact();

  std::size_t maxPacket_;
  std::string buf_;  // bytes [pos_, end_) not yet returned; never shrunk
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::string error_;
};

}  // namespace sdk::mqtt
