// The QoS 0 PUBLISH framing and the keep-alive log reading, apart from any
// socket.

#include <gtest/gtest.h>

#include <string>

#include "sdk/mqtt/mqtt_packet.h"

using sdk::mqtt::appendPublish;
using sdk::mqtt::encodePublishHead;
using sdk::mqtt::kMaxPublishHeader;
using sdk::mqtt::kMaxRemainingLength;

namespace {

std::string head(std::string_view topic, std::size_t payloadSize) {
  unsigned char out[kMaxPublishHeader];
  std::size_t n = encodePublishHead(topic, payloadSize, out);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

TEST(MqttPacket, PublishHeadAtTheLengthBoundaries) {
  // The remaining length is 2 + topic + payload; its variable integer grows
  // a byte at 128, 16384 and 2097152.
  struct Case {
    std::size_t payload;
    std::string wantLength;
  };
  const Case cases[] = {
      {0, "\x03"},                                    // 2 + 1
      {124, "\x7f"},                                  // 127: one byte
      {125, std::string("\x80\x01", 2)},              // 128: two bytes
      {16380, "\xff\x7f"},                            // 16383
      {16381, std::string("\x80\x80\x01", 3)},        // 16384: three bytes
      {2097148, "\xff\xff\x7f"},                      // 2097151
      {2097149, std::string("\x80\x80\x80\x01", 4)},  // 2097152: four bytes
      {kMaxRemainingLength - 3, "\xff\xff\xff\x7f"},
  };
  for (const Case& c : cases) {
    std::string want = "\x30" + c.wantLength + std::string("\x00\x01", 2);
    EXPECT_EQ(head("t", c.payload), want) << c.payload;
  }
}

TEST(MqttPacket, RefusesWhatCannotBeFramed) {
  EXPECT_EQ(head("t", kMaxRemainingLength - 2), "");
  EXPECT_EQ(head(std::string(65536, 'a'), 0), "");
  EXPECT_NE(head(std::string(65535, 'a'), 0), "");
  std::string out = "keep";
  EXPECT_FALSE(appendPublish(out, std::string(70000, 'a'), "x"));
  EXPECT_EQ(out, "keep");
}

TEST(MqttPacket, WholePacketBytes) {
  std::string out;
  ASSERT_TRUE(appendPublish(out, "data/u1", "{\"a\":1}"));
  EXPECT_EQ(out, std::string("\x30\x10\x00\x07"
                             "data/u1"
                             "{\"a\":1}",
                             2 + 2 + 7 + 7));
}

TEST(MqttPacket, ConnectBytes) {
  std::string out;
  ASSERT_TRUE(sdk::mqtt::appendConnect(out, "raw-bench", 0));
  EXPECT_EQ(out, std::string("\x10\x15\x00\x04MQTT\x04\x02\x00\x00\x00\x09raw-bench", 23));
  EXPECT_FALSE(sdk::mqtt::appendConnect(out, std::string(65536, 'c'), 0));
}

// Pins the log texts of the libmosquitto version the keep-alive watch was
// checked against; a library update that rewords them fails here first.
TEST(MqttPacket, PingLogTexts) {
  using sdk::mqtt::PingLog;
  using sdk::mqtt::pingLogOf;
  EXPECT_EQ(pingLogOf("Client sd_1 sending PINGREQ"), PingLog::Sent);
  EXPECT_EQ(pingLogOf("Client sd_1 received PINGRESP"), PingLog::Answered);
  EXPECT_EQ(pingLogOf("Client sd_1 sending PUBLISH (d0, q0, r0, m1, 'data/u', ... (7 bytes))"),
            PingLog::None);
  EXPECT_EQ(pingLogOf(nullptr), PingLog::None);
}
