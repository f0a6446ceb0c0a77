// The basic.publish frames the publish path writes itself: the bytes of a
// small message pinned, and every shape read back with rabbitmq-c's own
// decoders, so that our encoding and the library's reading agree.

#include <amqp.h>
#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/amqp/amqp_frame.h"

namespace {

using sdk::amqp::appendPublish;

// Turns pairs of hex digits into bytes. Spaces may stand only between whole pairs: on a space the
// index steps back one, so the loop's step of two moves on by one. An odd last digit is dropped.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Frame {
  int type;
  int channel;
  std::string payload;
};

// Reads n bytes, at most 8, as a big-endian number, the byte order AMQP uses. The cast to unsigned
// char matters: a negative char such as 0xCE would otherwise set all the higher bits. The caller
// makes sure at + n lies within s.
std::uint64_t be(const std::string& s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Splits a byte run into frames; fails the test on a frame that does not end
// where its size says.
std::vector<Frame> frames(const std::string& bytes) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    EXPECT_GE(bytes.size() - at, sdk::amqp::kFrameOverhead);
    // EXPECT_GE only records the failure, and ASSERT cannot be used in a function that returns a
    // value, so this break is what keeps the reads below inside the buffer.
    if (bytes.size() - at < sdk::amqp::kFrameOverhead) break;
    // A frame is type (1 byte), channel (2), payload size (4), payload, then the end byte 0xCE,
    // hence the offsets 1, 3 and 7 and the step of 8 + size.
    const auto size = static_cast<std::size_t>(be(bytes, at + 3, 4));
    EXPECT_LE(at + 7 + size + 1, bytes.size());
    if (at + 7 + size + 1 > bytes.size()) break;
    EXPECT_EQ(static_cast<unsigned char>(bytes[at + 7 + size]), 0xCE);
    out.push_back({static_cast<unsigned char>(bytes[at]), static_cast<int>(be(bytes, at + 1, 2)),
                   bytes.substr(at + 7, size)});
    at += 8 + size;
  }
  return out;
}

// Borrows the string's bytes without copying. The decoded fields point into them, so the string
// must outlive every use of the decoded struct; that is why args and props below are named
// variables.
amqp_bytes_t view(std::string& s) {
  return amqp_bytes_t{s.size(), s.data()};
}

TEST(AmqpFrame, SmallMessageBytesArePinned) {
  // Delivery mode 1, or 2 (persistent) for what the on-disk buffer sends:
  // the header's last property, and all that differs.
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "transient");
    std::string out = "before";
    ASSERT_TRUE(appendPublish(out, 3, "data", "k", "{}", 131072, persistent));
    // The sizes can be checked by hand. Method: 2+2+2 for class, method and reserved, 1+4 for
    // "data", 1+1 for "k", 1 for the flag bits, 14 = 0x0E. Header: 2+2+8+2, then 1+10 for
    // "text/plain" and 1 for the delivery mode, 26 = 0x1A.
    const std::string want = unhex(
        std::string("01 0003 0000000E 003C 0028 0000 04 64617461 01 6B 00 CE"
                    "02 0003 0000001A 003C 0000 0000000000000002 9000 0A 746578742F706C61696E ") +
        (persistent ? "02" : "01") + " CE 03 0003 00000002 7B7D CE");
    EXPECT_EQ(out, "before" + want);
  }
  std::string byDefault;
  ASSERT_TRUE(appendPublish(byDefault, 3, "data", "k", "{}", 131072));
  std::string transient;
  ASSERT_TRUE(appendPublish(transient, 3, "data", "k", "{}", 131072, false));
  EXPECT_EQ(byDefault, transient);
}

TEST(AmqpFrame, EveryShapeReadsBackThroughRabbitmqC) {
  const std::uint32_t frameMax = 4096;
  const std::size_t chunk = frameMax - sdk::amqp::kFrameOverhead;
  struct Case {
    std::size_t key, body;
    std::uint32_t frameMax;
    bool persistent = false;
  };
  // Bodies sit just below, at and just above a full chunk, where splitting goes wrong by one. A
  // frameMax of 0 means no limit, 255 is the longest key a one-byte length can hold, and 34 is
  // exactly the header frame: 26 bytes of payload plus 8.
  const Case cases[] = {{0, 0, frameMax},
                        {7, 1, frameMax, true},
                        {20, 3 * chunk + 5, frameMax, true},
                        {7, 1, frameMax},
                        {255, chunk - 1, frameMax},
                        {20, chunk, frameMax},
                        {20, chunk + 1, frameMax},
                        {20, 3 * chunk, frameMax},
                        {20, 3 * chunk + 5, frameMax},
                        {20, 100000, 0},
                        {1, 10, 34}};
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key) + " body " + std::to_string(c.body) + " frameMax " +
                 std::to_string(c.frameMax) + (c.persistent ? " persistent" : ""));
    const std::string key(c.key, 'k');
    std::string body(c.body, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    std::string out;
    ASSERT_TRUE(appendPublish(out, 65535, "data", key, body, c.frameMax, c.persistent));
    std::vector<Frame> fs = frames(out);
    ASSERT_GE(fs.size(), 2u);
    for (const Frame& f : fs) {
      EXPECT_EQ(f.channel, 65535);
      if (c.frameMax) {
        EXPECT_LE(f.payload.size() + sdk::amqp::kFrameOverhead, c.frameMax);
      }
    }

    amqp_pool_t pool;
    init_amqp_pool(&pool, 4096);
    ASSERT_EQ(fs[0].type, AMQP_FRAME_METHOD);
    ASSERT_EQ(be(fs[0].payload, 0, 4), AMQP_BASIC_PUBLISH_METHOD);
    std::string args = fs[0].payload.substr(4);
    void* decoded = nullptr;
    ASSERT_EQ(amqp_decode_method(AMQP_BASIC_PUBLISH_METHOD, &pool, view(args), &decoded), 0);
    auto* m = static_cast<amqp_basic_publish_t*>(decoded);
    EXPECT_EQ(std::string(static_cast<char*>(m->exchange.bytes), m->exchange.len), "data");
    EXPECT_EQ(std::string(static_cast<char*>(m->routing_key.bytes), m->routing_key.len), key);
    EXPECT_FALSE(m->mandatory);
    EXPECT_FALSE(m->immediate);

    ASSERT_EQ(fs[1].type, AMQP_FRAME_HEADER);
    EXPECT_EQ(be(fs[1].payload, 0, 2), AMQP_BASIC_CLASS);
    // The body size follows the class id and the weight, two bytes each; the property flags start
    // at offset 12.
    EXPECT_EQ(be(fs[1].payload, 4, 8), c.body);
    std::string props = fs[1].payload.substr(12);
    ASSERT_EQ(amqp_decode_properties(AMQP_BASIC_CLASS, &pool, view(props), &decoded), 0);
    auto* p = static_cast<amqp_basic_properties_t*>(decoded);
    EXPECT_EQ(p->_flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
    EXPECT_EQ(std::string(static_cast<char*>(p->content_type.bytes), p->content_type.len),
              "text/plain");
    EXPECT_EQ(p->delivery_mode, c.persistent ? 2 : 1);
    // The pool owns what m and p point to, so it is emptied only after their last use.
    empty_amqp_pool(&pool);

    std::string got;
    for (std::size_t i = 2; i < fs.size(); ++i) {
      EXPECT_EQ(fs[i].type, AMQP_FRAME_BODY);
      // A body that fills its last chunk exactly must not be followed by an empty frame, and an
      // empty body has no body frame.
      EXPECT_FALSE(fs[i].payload.empty());
      got += fs[i].payload;
    }
    EXPECT_EQ(got, body);
  }
}

TEST(AmqpFrame, WhatCannotBeFramedLeavesTheBufferAlone) {
  struct Case {
    std::size_t exchange, key;
    std::uint32_t frameMax;
  };
  // The last case misses by one byte: a 200-byte key makes a method payload of 6+5+201+1 = 213, a
  // frame of 221 against 220. At 33 the method frame fits but the 34-byte header frame does not.
  const Case cases[] = {{256, 1, 4096}, {4, 256, 4096}, {4, 1, 8},
                        {4, 1, 1},      {4, 1, 33},     {4, 200, 220}};
  for (const Case& c : cases) {
    std::string out = "kept";
    EXPECT_FALSE(appendPublish(out, 1, std::string(c.exchange, 'e'), std::string(c.key, 'k'), "{}",
                               c.frameMax));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
