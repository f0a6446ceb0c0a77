// The MQTT packets a client writes, the reading of what a broker sends and
// the batch of PUBLISH packets, apart from any socket.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/mqtt/mqtt_client.h"
#include "sdk/mqtt/mqtt_packet.h"

using sdk::mqtt::appendPublish;
using sdk::mqtt::encodePublishHead;
using sdk::mqtt::kMaxPublishHeader;
using sdk::mqtt::kMaxRemainingLength;

namespace {

// The encoder reports how many bytes it wrote into the fixed buffer. A refusal is a count of 0, so
// callers see it here as an empty string.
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
  // With topic "t" the remaining length is payload + 3. Each length byte carries seven bits,
  // lowest first, and its top bit says another follows: 125 gives 128, written 80 01. The last
  // case lands exactly on the largest length that can be framed.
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
    // The fixed header byte for QoS 0 is 0x30, and the head ends with the topic's two-byte length
    // and the topic. Strings with a zero byte are given their size, since a plain literal would
    // end at it.
    std::string want = "\x30" + c.wantLength + std::string("\x00\x01", 2);
    EXPECT_EQ(head("t", c.payload), want) << c.payload;
  }
}

TEST(MqttPacket, RefusesWhatCannotBeFramed) {
  // 2 + 1 + kMaxRemainingLength - 2 is one more than the limit. The next two lines do the same for
  // the topic, whose length field has 16 bits and so stops at 65535.
  EXPECT_EQ(head("t", kMaxRemainingLength - 2), "");
  EXPECT_EQ(head(std::string(65536, 'a'), 0), "");
  EXPECT_NE(head(std::string(65535, 'a'), 0), "");
  std::string out = "keep";
  EXPECT_FALSE(appendPublish(out, std::string(70000, 'a'), "x"));
  // A refused packet must leave the buffer as it was, or a half-written head would corrupt the
  // packets already in it.
  EXPECT_EQ(out, "keep");
}

TEST(MqttPacket, WholePacketBytes) {
  std::string out;
  ASSERT_TRUE(appendPublish(out, "data/u1", "{\"a\":1}"));
  // The remaining length 0x10 is 16: two length bytes, seven of topic and seven of payload. The
  // literal is split after \x07 because the "da" of "data" would otherwise be read as more hex
  // digits.
  EXPECT_EQ(out, std::string("\x30\x10\x00\x07"
                             "data/u1"
                             "{\"a\":1}",
                             2 + 2 + 7 + 7));
}

TEST(MqttPacket, ConnectBytes) {
  std::string out;
  ASSERT_TRUE(sdk::mqtt::appendConnect(out, "raw-bench", 0));
  // 0x15 is 21: ten bytes of fixed fields, two of length and nine of client id. Flag 0x02 asks for
  // a clean session, and the two zero bytes after it are the keep-alive.
  EXPECT_EQ(out, std::string("\x10\x15\x00\x04MQTT\x04\x02\x00\x00\x00\x09raw-bench", 23));
  EXPECT_FALSE(sdk::mqtt::appendConnect(out, std::string(65536, 'c'), 0));
}

TEST(MqttPacket, QosOnePublishCarriesItsId) {
  std::string out;
  ASSERT_TRUE(appendPublish(out, "t", "xy", 1, 0x1234));
  // QoS 1 sets bit 1 of the first byte, making it 0x32, and the id goes between topic and payload,
  // high byte first. The length 7 is 2 + 1 + 2 + 2.
  EXPECT_EQ(out, std::string("\x32\x07\x00\x01t\x12\x34xy", 9));
  EXPECT_FALSE(appendPublish(out, "t", "xy", 1, 0));  // QoS 1 needs an id
  EXPECT_FALSE(appendPublish(out, "t", "xy", 2, 1));  // QoS 2 is not ours
}

TEST(MqttPacket, ControlPacketBytes) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Runs one append on a new string and returns the bytes. The append's own result is dropped, so
  // a refusal shows up as a mismatch with the expected packet.
  auto build = [](auto f) {
    std::string s;
    f(s);
    return s;
  };
  using sdk::mqtt::ConnectFields;
  // For SUBSCRIBE the length is 0x14, or 20: two bytes of id, then 2 + 6 + 1 for each of the two
  // filters, the last byte being the requested QoS.
  const std::string_view filters[] = {"data/#", "logs/+"};
  const Case cases[] = {
      {"CONNECT with user and password", build([](std::string& s) {
         // The flags 0xc2 are user name 0x80, password 0x40 and clean session 0x02. The strings
         // then follow in a fixed order: client id, user name, password.
         sdk::mqtt::appendConnect(s, ConnectFields{"c", 60, "u", "p", true});
       }),
       std::string("\x10\x13\x00\x04MQTT\x04\xc2\x00\x3c\x00\x01"
                   "c\x00\x01u\x00\x01p",
                   21)},
      {"CONNECT with a user name alone", build([](std::string& s) {
         sdk::mqtt::appendConnect(s, ConnectFields{"c", 60, "u", "", true});
       }),
       std::string("\x10\x10\x00\x04MQTT\x04\x82\x00\x3c\x00\x01"
                   "c\x00\x01u",
                   18)},
      {"CONNECT drops a password without a user name", build([](std::string& s) {
         // MQTT 3.1.1 does not allow the password flag without the user name flag, so both the
         // flag and the field are left out and the packet shrinks to that of a client without a
         // login.
         sdk::mqtt::appendConnect(s, ConnectFields{"c", 60, "", "p", true});
       }),
       std::string("\x10\x0d\x00\x04MQTT\x04\x02\x00\x3c\x00\x01"
                   "c",
                   15)},
      {"PUBACK", build([](std::string& s) { sdk::mqtt::appendPuback(s, 0x0102); }),
       std::string("\x40\x02\x01\x02", 4)},
      {"PINGREQ", build([](std::string& s) { sdk::mqtt::appendPingreq(s); }),
       std::string("\xc0\x00", 2)},
      {"DISCONNECT", build([](std::string& s) { sdk::mqtt::appendDisconnect(s); }),
       std::string("\xe0\x00", 2)},
      {"SUBSCRIBE", build([&](std::string& s) { sdk::mqtt::appendSubscribe(s, 7, filters, 1); }),
       std::string("\x82\x14\x00\x07\x00\x06"
                   "data/#\x01\x00\x06"
                   "logs/+\x01",
                   22)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  std::string out;
  // Packet id 0 and an empty filter list are both invalid in the protocol. Each is refused before
  // a byte is appended.
  EXPECT_FALSE(sdk::mqtt::appendSubscribe(out, 0, filters, 0));
  EXPECT_FALSE(sdk::mqtt::appendSubscribe(out, 1, {}, 0));
  EXPECT_TRUE(out.empty());
}

TEST(MqttPacket, PublishTopics) {
  struct Case {
    std::string topic;
    bool ok;
  };
  const Case cases[] = {
      {"data/dev<1", true},
      {"data/\xe6\x95\xb0\xe6\x8d\xae", true},  // UTF-8 Chinese
      {"", false},
      {"data/+", false},
      {"data/#", false},
      {std::string("data/\0x", 7), false},
      {"data/\x01", false},
      {"data/\xc2\x85", false},  // U+0085, a C1 control
      {"data/\xff", false},
      {"data/\xed\xa0\x80", false},  // a surrogate
      {std::string(65535, 'a'), true},
      {std::string(65536, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sdk::mqtt::publishTopicFault(c.topic).empty(), c.ok) << c.topic.substr(0, 20);
    // Both checks must agree on each topic: the first gives a reason text, empty for a good topic,
    // and the second an error that converts to false. The payload size of 10 is small, so the
    // topic alone decides.
    EXPECT_EQ(!sdk::checkPublish(c.topic, 10), c.ok) << c.topic.substr(0, 20);
  }
}

namespace {

using sdk::mqtt::Packet;
using sdk::mqtt::Reader;

// Every packet of `stream`, fed in pieces of `piece` bytes; the error text
// when the stream is refused.
std::vector<Packet> readAll(std::string_view stream, std::size_t piece, std::string& error,
                            std::vector<std::string>& payloads, std::size_t limit = 1024) {
  Reader r(limit);
  std::vector<Packet> out;
  payloads.clear();
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    r.feed(stream.substr(at, piece));
    Packet p;
    Reader::Status s;
    // One piece may complete several packets, so the reader is drained until it has no whole
    // packet left or refuses the stream.
    while ((s = r.next(p)) == Reader::Status::Packet) {
      // Topic and payload are copied into strings here, before more input is fed, and callers
      // compare those copies. Packets without a topic add an entry too, so payloads[i] belongs to
      // the packet at the same index.
      payloads.emplace_back(std::string(p.topic) + "|" + std::string(p.payload));
      out.push_back(p);
    }
    // Packets read before the fault are still returned; the caller decides whether there should
    // have been some.
    if (s == Reader::Status::Malformed) {
      error = r.error();
      return out;
    }
  }
  error.clear();
  // Bytes left over at the end mean the stream stopped inside a packet, which must not pass as
  // success.
  if (r.pending() != 0) error = "incomplete";
  return out;
}

}  // namespace

TEST(MqttReader, ReadsABrokerStreamCutAnywhere) {
  std::string stream("\x20\x02\x00\x00", 4);                // CONNACK accepted
  stream += std::string("\x40\x02\x00\x05", 4);             // PUBACK 5
  stream += std::string("\xd0\x00", 2);                     // PINGRESP
  stream += std::string("\x90\x04\x00\x07\x01\x80", 6);     // SUBACK 7: QoS 1, failure
  sdk::mqtt::appendPublish(stream, "data/a", "{\"x\":1}");  // QoS 0
  // The remaining length is 2 + 6 + 2 + 300 = 310, which takes two length bytes. Small pieces
  // therefore also cut through the length field itself, and the packet stays under the helper's
  // limit of 1024.
  sdk::mqtt::appendPublish(stream, "data/b", std::string(300, 'p'), 1, 9);
  // Piece sizes from one byte to the whole stream put cuts at each position, and the result must
  // be the same six packets each time.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    std::string error;
    std::vector<std::string> payloads;
    std::vector<Packet> got = readAll(stream, piece, error, payloads);
    ASSERT_EQ(error, "") << piece;
    ASSERT_EQ(got.size(), 6u) << piece;
    EXPECT_EQ(got[0].type, sdk::mqtt::kConnack);
    EXPECT_EQ(got[0].returnCode, 0);
    EXPECT_EQ(got[1].type, sdk::mqtt::kPuback);
    EXPECT_EQ(got[1].packetId, 5);
    EXPECT_EQ(got[2].type, sdk::mqtt::kPingresp);
    EXPECT_EQ(got[3].type, sdk::mqtt::kSuback);
    EXPECT_EQ(got[3].packetId, 7);
    EXPECT_EQ(payloads[4], "data/a|{\"x\":1}");
    EXPECT_EQ(got[5].qos, 1);
    EXPECT_EQ(got[5].packetId, 9);
    EXPECT_EQ(payloads[5], "data/b|" + std::string(300, 'p'));
  }
}

TEST(MqttReader, RefusesWhatABrokerMayNotSend) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // part of the refusal's text
  };
  // Several of these differ from a sound packet in a few bits: 0x36 sets both QoS bits, and 0x38
  // marks a duplicate while QoS is 0. The length bytes 80 10 mean 16 * 128 = 2048, above the limit
  // of 1024, and are refused though no body follows.
  const Case cases[] = {
      {"a client's packet type", std::string("\x10\x00", 2), "unexpected packet type 1"},
      {"reserved type 0", std::string("\x00\x00", 2), "unexpected packet type 0"},
      {"reserved type 15", std::string("\xf0\x00", 2), "unexpected packet type 15"},
      {"CONNACK too long", std::string("\x20\x03\x00\x00\x00", 5), "CONNACK of the wrong shape"},
      {"CONNACK flags", std::string("\x21\x02\x00\x00", 4), "CONNACK of the wrong shape"},
      {"CONNACK reserved bits", std::string("\x20\x02\x02\x00", 4), "reserved flags"},
      {"PUBACK too short", std::string("\x40\x01\x00", 3), "PUBACK of the wrong shape"},
      {"PUBACK of id 0", std::string("\x40\x02\x00\x00", 4), "packet id 0"},
      {"PINGRESP with a body", std::string("\xd0\x01\x00", 3), "PINGRESP of the wrong shape"},
      {"SUBACK return code", std::string("\x90\x03\x00\x01\x03", 5), "return code 3"},
      {"PUBLISH at QoS 3", std::string("\x36\x03\x00\x01t", 5), "QoS 3"},
      {"duplicate at QoS 0", std::string("\x38\x03\x00\x01t", 5), "duplicate"},
      {"topic past the end", std::string("\x30\x03\x00\x05t", 5), "shorter than its topic"},
      {"wildcard topic", std::string("\x30\x03\x00\x01#", 5), "wildcard"},
      {"five length bytes", std::string("\x30\xff\xff\xff\xff\x01", 6), "over four bytes"},
      {"over the size limit", std::string("\x30\x80\x10", 3), "over the limit of 1024"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::vector<std::string> payloads;
    std::vector<Packet> got = readAll(c.bytes, c.bytes.size(), error, payloads);
    EXPECT_TRUE(got.empty()) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("malformed packet"), std::string::npos) << c.name;
  }
}

TEST(MqttReader, StaysRefusedAndBoundsItsBuffer) {
  Reader r(64);
  r.feed(std::string("\x10\x00", 2));
  Packet p;
  ASSERT_EQ(r.next(p), Reader::Status::Malformed);
  r.feed(std::string("\xd0\x00", 2));  // a sound PINGRESP after the fault
  EXPECT_EQ(r.next(p), Reader::Status::Malformed);
  // Input fed after a refusal is not kept, so a peer that goes on sending cannot make the buffer
  // grow.
  EXPECT_EQ(r.pending(), 0u);
  // A length over the limit is refused from its header, before the body.
  Reader big(64);
  // 0x41 is 65, one byte over this reader's limit of 64.
  big.feed(std::string("\x30\x41", 2));
  EXPECT_EQ(big.next(p), Reader::Status::Malformed);
}

TEST(MqttPacket, ConnackTexts) {
  EXPECT_EQ(sdk::mqtt::connackText(5), "Connection Refused: not authorised.");
  EXPECT_EQ(sdk::mqtt::connackText(4), "Connection Refused: bad user name or password.");
  // A code outside the known ones still gets a text, so callers can print whatever the broker
  // sent.
  EXPECT_EQ(sdk::mqtt::connackText(99), "Connection Refused: unknown reason.");
}

TEST(PublishBatch, PacketsBackToBackWithIdsInPlace) {
  sdk::PublishBatch b;
  for (int qos : {0, 1}) {
    // The same batch serves both rounds, so reset has to clear the packets of the first as well as
    // set the QoS; the size of 2 checked below would otherwise fail for QoS 1.
    b.reset(qos);
    // begin opens a packet and returns the string its payload is appended to. end closes it and
    // settles the head, whose size depends on the payload; drop gives the open packet up.
    b.begin("data/a").append("{}");
    ASSERT_FALSE(b.end());
    b.begin("data/+").append("x");
    EXPECT_TRUE(b.end());                             // refused, and gone from the batch
    b.begin("data/b").append(std::string(200, 'y'));  // a two-byte length
    ASSERT_FALSE(b.end());
    b.begin("data/c").append("z");
    b.drop();
    ASSERT_EQ(b.size(), 2u);
    std::string want;
    // The expected packets use id 1 because appendPublish refuses id 0 at QoS 1, while the batch
    // leaves the id bytes for later.
    sdk::mqtt::appendPublish(want, "data/a", "{}", qos, qos ? 1 : 0);
    const std::size_t first = want.size();
    sdk::mqtt::appendPublish(want, "data/b", std::string(200, 'y'), qos, qos ? 1 : 0);
    std::string got(b.packet(0));
    got += b.packet(1);
    if (qos) {  // the ids are the session's to fill in
      // Sets the low id byte of the first packet: back from its end over the two payload bytes and
      // the two id bytes, then one forward. The packet is 14 bytes long, so this is index 11.
      got[first - 2 - 2 + 1] = '\x01';
      // In the second packet the id follows three bytes of fixed header (the length 210 takes
      // two), two of topic length and six of topic; the last + 1 picks its low byte.
      got[first + 3 + 2 + 6 + 1] = '\x01';
    }
    EXPECT_EQ(got, want) << qos;
    EXPECT_EQ(b.bytes(), want.size());
    // Nothing has been sent, so a freshly built packet does not count as done at either QoS.
    EXPECT_FALSE(b.done(0));
  }
}

// The batch leaves room for a head as long as the previous one; payloads
// whose length needs more or fewer bytes than the one before must still
// come out as whole packets, back to back.
TEST(PublishBatch, HeadsOfEveryLengthInOneBatch) {
  // Remaining length = 2 + topic (6) + payload, the id's 2 bytes taken from
  // the payload at QoS 1; its integer takes 1 byte below 128, 2 below
  // 16384, 3 below 2097152, else 4.
  const std::vector<std::size_t> sizes = {3,     119, 120,     16373,   16374, 3,
                                          16374, 5,   2097140, 2097141, 7,     2097141};
  sdk::PublishBatch b;
  for (int qos : {0, 1}) {
    b.reset(qos);
    std::string want;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string payload(sizes[i] - (qos ? 2 : 0), static_cast<char>('a' + i));
      b.begin("data/d").append(payload);
      ASSERT_FALSE(b.end()) << i;
      ASSERT_TRUE(sdk::mqtt::appendPublish(want, "data/d", payload, qos, qos ? 1 : 0));
    }
    std::string got;
    for (std::size_t i = 0; i < b.size(); ++i) got += b.packet(i);
    ASSERT_EQ(got.size(), want.size()) << qos;
    if (qos) {  // the ids are the session's to fill in: compare all else
      for (std::size_t i = 0, at = 0; i < b.size(); at += b.packet(i).size(), ++i) {
        const std::size_t id = at + b.packet(i).find("data/d") + 6;
        got[id] = want[id];
        got[id + 1] = want[id + 1];
      }
    }
    EXPECT_TRUE(got == want) << qos;
    EXPECT_EQ(b.bytes(), want.size());
  }
}
