// The on-disk buffer's record format: what is written reads back, and every
// kind of damage stops the reading at the first bad record, never before.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sdk/buffer/segment.h"

using sdk::buffer::Kind;
using sdk::buffer::Record;
using sdk::buffer::SegmentReader;

namespace {

struct Owned {
  Kind kind;
  std::int64_t unixMs;
  std::string address;
  std::string body;
  bool operator==(const Owned&) const = default;
};

std::string segmentOf(const std::vector<Owned>& records) {
  std::string out(sdk::buffer::kSegmentMagic);
  for (const Owned& o : records) {
    EXPECT_TRUE(sdk::buffer::appendRecord(out, Record{o.kind, o.unixMs, o.address, o.body}));
  }
  return out;
}

std::vector<Owned> readAll(std::string_view bytes, bool* damaged = nullptr) {
  SegmentReader reader(bytes);
  std::vector<Owned> out;
  Record r;
  while (reader.next(r)) {
    out.push_back(Owned{r.kind, r.unixMs, std::string(r.address), std::string(r.body)});
  }
  if (damaged) *damaged = reader.damaged();
  return out;
}

const std::vector<Owned> kThree = {
    {Kind::Data, 1'700'000'000'123, "uid-1", R"({"uid":"uid-1","time":1})"},
    {Kind::Log, -5, "logs/error/uid-1", std::string("bin\0ary\xff", 8)},
    {Kind::Data, 0, "", ""},
};

}  // namespace

TEST(BufferSegment, RecordsReadBackWhole) {
  const std::string seg = segmentOf(kThree);
  bool damaged = true;
  EXPECT_EQ(readAll(seg, &damaged), kThree);
  EXPECT_FALSE(damaged);
  std::size_t sizes = sdk::buffer::kSegmentMagic.size();
  for (const Owned& o : kThree)
    sizes += sdk::buffer::recordSize({o.kind, o.unixMs, o.address, o.body});
  EXPECT_EQ(seg.size(), sizes);
}

// Data points in either form, logs apart, whatever bytes a packed body holds.
TEST(BufferSegment, EveryKindReadsBackAndDataIsEitherForm) {
  const std::vector<Owned> kinds = {
      {Kind::PackedData, 7, "uid-1",
       std::string("\"u\"\x04\x01\0\0\xc0\x3f}\x03\x07\0\0\0\0\0\0\0", 19)},
      {Kind::Data, 8, "uid-1", R"({"uid":"uid-1","time":8})"},
      {Kind::Log, 9, "logs/info/uid-1", "x"},
  };
  bool damaged = true;
  EXPECT_EQ(readAll(segmentOf(kinds), &damaged), kinds);
  EXPECT_FALSE(damaged);
  EXPECT_TRUE(sdk::buffer::isData(Kind::Data));
  EXPECT_TRUE(sdk::buffer::isData(Kind::PackedData));
  EXPECT_FALSE(sdk::buffer::isData(Kind::Log));
}

TEST(BufferSegment, EmptyFileAndBareMagicHoldNothingAndAreNotDamaged) {
  bool damaged = true;
  EXPECT_TRUE(readAll("", &damaged).empty());
  EXPECT_FALSE(damaged);
  EXPECT_TRUE(readAll(sdk::buffer::kSegmentMagic, &damaged).empty());
  EXPECT_FALSE(damaged);
}

TEST(BufferSegment, OversizedAddressIsRefusedAndLeavesTheBufferAlone) {
  std::string out = "x";
  const std::string address(70000, 'a');
  EXPECT_FALSE(sdk::buffer::appendRecord(out, Record{Kind::Data, 1, address, "b"}));
  EXPECT_EQ(out, "x");
}

// Each case damages a segment of three records; the records before the
// damaged one must come back, none after it.
TEST(BufferSegment, DamageStopsAtTheFirstBadRecord) {
  const std::string good = segmentOf(kThree);
  const std::size_t magic = sdk::buffer::kSegmentMagic.size();
  const std::size_t first = sdk::buffer::recordSize(
      {kThree[0].kind, kThree[0].unixMs, kThree[0].address, kThree[0].body});
  const std::size_t second = magic + first;  // where the second record starts
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"wrong magic", [](std::string& s) { s[0] = 'X'; }, 0},
      {"cut inside the magic", [](std::string& s) { s.resize(3); }, 0},
      {"cut inside the second head", [&](std::string& s) { s.resize(second + 5); }, 1},
      {"cut inside the second payload", [&](std::string& s) { s.resize(second + 12); }, 1},
      {"cut one byte short of the end", [](std::string& s) { s.pop_back(); }, 2},
      {"flipped body byte", [&](std::string& s) { s[magic + first - 1] ^= 0x01; }, 0},
      {"flipped checksum",
       [&](std::string& s) { s[second + 4] = static_cast<char>(s[second + 4] ^ 0x80); }, 1},
      {"length beyond the limit", [&](std::string& s) { s[second + 3] = '\x7f'; }, 1},
      {"length below a payload head",
       [&](std::string& s) { s.replace(second, 4, std::string("\x03\0\0\0", 4)); }, 1},
      {"garbage in the middle", [&](std::string& s) { s.insert(second, "garbage!garbage!"); }, 1},
      {"zeros at the end (preallocated tail)", [](std::string& s) { s.append(64, '\0'); }, 3},
      {"length grown by one", [&](std::string& s) { s[second] = static_cast<char>(s[second] + 1); },
       1},
  };
  for (const Case& c : cases) {
    std::string seg = good;
    c.damage(seg);
    bool damaged = false;
    std::vector<Owned> got = readAll(seg, &damaged);
    EXPECT_TRUE(damaged) << c.name;
    ASSERT_EQ(got.size(), c.kept) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kThree[i]) << c.name;
  }
}

namespace {

// Writes a right checksum over the record at `at` after it was tampered
// with, so that the reader's other checks are what stop it.
void reseal(std::string& seg, std::size_t at) {
  const auto* b = reinterpret_cast<const Bytef*>(seg.data());
  std::uint32_t payload = 0;
  for (std::size_t i = 4; i-- > 0;) {
    payload = (payload << 8) | static_cast<unsigned char>(seg[at + i]);
  }
  uLong c = crc32(crc32(0L, Z_NULL, 0), b + at, 4);
  c = crc32(c, b + at + sdk::buffer::kRecordHead, payload);
  for (std::size_t i = 0; i < 4; ++i) seg[at + 4 + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
}

}  // namespace

// A checksum that matches (the record was resealed) over a payload that is
// still wrong: a kind the format does not know, an address longer than the
// payload.
TEST(BufferSegment, WellSummedButMalformedPayloadIsDamage) {
  std::string seg(sdk::buffer::kSegmentMagic);
  ASSERT_TRUE(sdk::buffer::appendRecord(seg, Record{Kind::Data, 1, "ab", "body"}));
  const std::size_t at = sdk::buffer::kSegmentMagic.size();
  const std::size_t payload = at + sdk::buffer::kRecordHead;
  struct Case {
    const char* name;
    std::size_t offset;
    char value;
  };
  for (const Case& c : {Case{"unknown kind", payload, 9}, Case{"kind zero", payload, 0},
                        Case{"the kind after the last", payload, 4},
                        Case{"address longer than the payload", payload + 9, 100}}) {
    std::string bad = seg;
    bad[c.offset] = c.value;
    bool damaged = false;
    EXPECT_TRUE(readAll(bad, &damaged).empty()) << c.name;  // the checksum alone
    reseal(bad, at);
    EXPECT_TRUE(readAll(bad, &damaged).empty()) << c.name;
    EXPECT_TRUE(damaged) << c.name;
  }
  reseal(seg, at);  // untouched, resealing changes nothing
  EXPECT_EQ(readAll(seg).size(), 1u);
}

// Records read through once (by the store when it hands a segment out) are
// not summed again; the framing still is, and a record beyond them is.
TEST(BufferSegment, CheckedRecordsSkipOnlyTheirChecksum) {
  std::string seg = segmentOf(kThree);
  const std::size_t second = sdk::buffer::kSegmentMagic.size() +
                             sdk::buffer::recordSize({kThree[0].kind, kThree[0].unixMs,
                                                      kThree[0].address, kThree[0].body});
  seg[second + 4] = static_cast<char>(seg[second + 4] ^ 0x80);  // the second record's checksum
  struct Case {
    std::size_t checked;
    std::size_t kept;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 3}, Case{3, 3}}) {
    SegmentReader reader(seg, c.checked);
    std::size_t n = 0;
    Record r;
    while (reader.next(r)) ++n;
    EXPECT_EQ(n, c.kept) << c.checked;
    EXPECT_EQ(reader.damaged(), c.kept < 3) << c.checked;
  }
  // A cut-short record is damage however many are counted as checked.
  std::string cut = segmentOf(kThree);
  cut.resize(second + 5);
  SegmentReader reader(cut, 3);
  Record r;
  EXPECT_TRUE(reader.next(r));
  EXPECT_FALSE(reader.next(r));
  EXPECT_TRUE(reader.damaged());
}
