#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sdk::buffer {

// A segment file: the 8 magic bytes, then records back to back. A record is
// its payload's length (4 bytes, little-endian), a CRC-32 over those 4 bytes
// and the payload (4 bytes, little-endian), then the payload: the kind (1
// byte), the time in Unix milliseconds (8 bytes, little-endian, signed), the
// address's length (2 bytes, little-endian), the address, the body: 19
// bytes and the address before the body. The address of a data point is its
// uid (the sink makes the topic or routing key), that of a platform log
// message its whole topic. A data point's body is its data message, packed
// (kind 3, some 240 bytes for 16 fields of 32-bit floats) or, as earlier
// builds wrote it, the text itself (kind 1, some 500); a platform log
// message's is its payload (kind 2).
inline constexpr std::string_view kSegmentMagic{"SDBUF\x01\r\n", 8};
inline constexpr std::size_t kRecordHead = 8;
inline constexpr std::size_t kPayloadHead = 11;
// Larger lengths are damage, not records: no message of ours comes near.
inline constexpr std::size_t kMaxPayload = std::size_t{16} << 20;

// PackedData bodies are sdk/publish/packed_point.h's form.
enum class Kind : std::uint8_t { Data = 1, Log = 2, PackedData = 3 };

// Whether a record is a data point, in either form.
constexpr bool isData(Kind k) {
  return k == Kind::Data || k == Kind::PackedData;
}

struct Record {
  Kind kind = Kind::Data;
  std::int64_t unixMs = 0;
  std::string_view address;
  std::string_view body;
};

// The bytes a record takes in a segment.
std::size_t recordSize(const Record& r);
// Appends the record's bytes; false (and `out` unchanged) when the address
// or the payload is longer than the format holds.
bool appendRecord(std::string& out, const Record& r);

// Reads a segment's bytes record by record, up to the first bad one: a
// wrong magic, a length out of range, a record cut short, a checksum that
// does not match, an unknown kind. The records point into the bytes.
class SegmentReader {
 public:
  explicit SegmentReader(std::string_view bytes) : SegmentReader(bytes, 0) {}
  // For bytes read through once already: the first `checked` records were
  // found good then and are not checksummed again (the framing still is
  // read, and every length checked).
  SegmentReader(std::string_view bytes, std::size_t checked);

  // The next record, or false at the end or at damage.
  bool next(Record& r);
  // Whether reading stopped before the end of the bytes.
  bool damaged() const { return damaged_; }
  // Where reading stopped (the first byte not taken).
  std::size_t offset() const { return at_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::size_t checked_ = 0;  // records left that need no checksum
  bool damaged_ = false;
};

}  // namespace sdk::buffer
