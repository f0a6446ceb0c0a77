#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/data.h"

namespace {

using service::VData;

// A raw datagram: "$V", a 62-byte header whose pkgs field says `pkgs`,
// `samples` samples of zero bytes and the closing "!", then `extra` bytes
// more (negative: fewer).
std::string rawDatagram(std::uint32_t pkgs, std::size_t samples, int extra = 0) {
  std::string b(64 + 4 * samples + 1, '\0');
  b[0] = '$';
  b[1] = 'V';
  for (std::size_t i = 0; i < 4; ++i) b[14 + i] = static_cast<char>((pkgs >> (8 * i)) & 0xFF);
  b.back() = '!';
  if (extra > 0) b.insert(b.size() - 1, static_cast<std::size_t>(extra), '\0');
  if (extra < 0)
    b.erase(b.size() - 1 - static_cast<std::size_t>(-extra), static_cast<std::size_t>(-extra));
  return b;
}

struct ParseCase {
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: parses
  std::int64_t pkgs;
};

class ParseVData : public ::testing::TestWithParam<ParseCase> {};

// The error texts show which check came first: the frame, then the limit on pkgs, then the length.
TEST_P(ParseVData, ChecksInOrder) {
  const ParseCase& c = GetParam();
  VData v;
  sdk::Error err = service::parseVData(c.bytes, v);
  if (c.error == nullptr) {
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(v.pkgs, c.pkgs);
    EXPECT_EQ(v.data.size(), static_cast<std::size_t>(c.pkgs));
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
}

std::string withLastByte(std::string b, char last) {
  b.back() = last;
  return b;
}

const char* const kFormat = "invalid VData format";
const char* const kTooBig = "V data size greater than expected";
const char* const kLength = "invalid VData format: invalid data bytes length";

INSTANTIATE_TEST_SUITE_P(
    Datagrams, ParseVData,
    ::testing::Values(ParseCase{"empty65", rawDatagram(0, 0), nullptr, 0},
                      ParseCase{"full4161", rawDatagram(1024, 1024), nullptr, 1024},
                      ParseCase{"pkgs1025", rawDatagram(1025, 1025), kTooBig, 0},
                      ParseCase{"pkgs1025Short", rawDatagram(1025, 0), kTooBig, 0},
                      ParseCase{"pkgsAllOnes", rawDatagram(0xFFFFFFFFu, 4), kTooBig, 0},
                      ParseCase{"oneByteLonger", rawDatagram(3, 3, 1), kLength, 0},
                      ParseCase{"oneByteShorter", rawDatagram(3, 3, -1), kLength, 0},
                      // Header bytes past the end read as zero: pkgs 0, but not 65 bytes.
                      ParseCase{"shortHeader", std::string("$V!"), kLength, 0},
                      ParseCase{"notClosed", withLastByte(rawDatagram(0, 0), '?'), kFormat, 0},
                      ParseCase{"empty", std::string(), kFormat, 0},
                      ParseCase{"replyCode", std::string("$E183!"), kFormat, 0},
                      ParseCase{"secondByteNotV", withLastByte(std::string(65, 'W'), '!'), kFormat,
                                0}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST(ParseVDataFields, ChannelAndSampleBytes) {
  std::string b = rawDatagram(2, 2);
  const unsigned char chan[] = {0x03, 0x00, 0x00, 0x00};
  const unsigned char one[] = {0x00, 0x00, 0x80, 0x3F};
  const unsigned char interval[] = {0x6F, 0x12, 0x83, 0x3A};  // 0.001f
  for (std::size_t i = 0; i < 4; ++i) {
    b[10 + i] = static_cast<char>(chan[i]);
    b[64 + 4 + i] = static_cast<char>(one[i]);
    b[42 + i] = static_cast<char>(interval[i]);
  }
  VData v;
  ASSERT_FALSE(service::parseVData(b, v));
  EXPECT_EQ(v.ChanNum, 3);
  ASSERT_EQ(v.data.size(), 2u);
  EXPECT_EQ(v.data[0], 0.0f);
  EXPECT_EQ(v.data[1], 1.0f);
  EXPECT_EQ(v.interval, 0.001f);
}

// Both values have the top bit set; passing through a signed 32-bit integer would turn them into
// -1 and -2147483648.
TEST(ParseVDataFields, UnsignedFieldsWidenWithoutSign) {
  VData in;
  in.GlobalChanNum = 0xFFFFFFFF;
  in.DeviceNum = 0x80000000;
  in.ChanNum = 16;
  VData out;
  ASSERT_FALSE(service::parseVData(service::encodeVData(in), out));
  EXPECT_EQ(out.GlobalChanNum, 4294967295);
  EXPECT_EQ(out.DeviceNum, 2147483648);
}

// pkgs is not set on the input, so the 1024 read back has to come from the number of samples.
// Floats can be compared exactly because their bits are only carried over, not calculated with.
TEST(EncodeVData, RoundTripsEveryField) {
  VData in;
  in.GlobalChanNum = 7;
  in.DeviceNum = 2;
  in.ChanNum = 5;
  in.pkgMax = 3.5f;
  in.pkgMin = -1.25f;
  in.pkgMean = 0.5f;
  in.pkgRange = 4.75f;
  in.pkgValid = 1.0f;
  in.pkgMS = 2.0f;
  in.interval = 0.001f;
  for (int i = 0; i < 1024; ++i) in.data.push_back(static_cast<float>(i) * 0.5f - 3.0f);
  std::string b = service::encodeVData(in);
  // 1024 samples is the largest count the parser accepts, so this packet has exactly the maximum
  // size.
  ASSERT_EQ(b.size(), service::kMaxVDataSize);
  VData out;
  out.data.assign(5, 9.0f);  // a reused packet keeps nothing of before
  ASSERT_FALSE(service::parseVData(b, out));
  EXPECT_EQ(out.GlobalChanNum, in.GlobalChanNum);
  EXPECT_EQ(out.DeviceNum, in.DeviceNum);
  EXPECT_EQ(out.ChanNum, in.ChanNum);
  EXPECT_EQ(out.pkgs, 1024);
  EXPECT_EQ(out.pkgMax, in.pkgMax);
  EXPECT_EQ(out.pkgMin, in.pkgMin);
  EXPECT_EQ(out.pkgMean, in.pkgMean);
  EXPECT_EQ(out.pkgRange, in.pkgRange);
  EXPECT_EQ(out.pkgValid, in.pkgValid);
  EXPECT_EQ(out.pkgMS, in.pkgMS);
  EXPECT_EQ(out.interval, in.interval);
  EXPECT_EQ(out.data, in.data);
}

struct ReplyCase {
  std::string bytes;
  bool framed;
  bool reply;
};

// A reply must be framed by "$" and "!" and have E as its second byte; "$E184" has the E but fails
// for want of the "!". A lone "$" is no frame, while "$!" is the shortest one. A data packet is
// framed too, so isFramed alone does not tell the two apart.
TEST(ReplyCodeTest, FramedWithSecondByteE) {
  const ReplyCase cases[] = {
      {"$E183!", true, true},
      {"$E185!", true, true},
      {"$E!", true, true},
      {"$E184", false, false},  // the stop acknowledgement is not framed
      {"", false, false},
      {"$!", true, false},
      {"$", false, false},
      {"$Q1!", true, false},
      {withLastByte(rawDatagram(0, 0), '?'), false, false},
      {rawDatagram(0, 0), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::isFramed(c.bytes), c.framed) << c.bytes;
    EXPECT_EQ(service::isReplyCode(c.bytes), c.reply) << c.bytes;
  }
}

}  // namespace
