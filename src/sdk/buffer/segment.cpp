// The record format of the on-disk buffer. Pure: no I/O, so that the
// reader can face any bytes a damaged disk or a cut-short write leaves.

#include "sdk/buffer/segment.h"

#include <zlib.h>

#include <limits>

namespace sdk::buffer {
namespace {

void putLe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint64_t getLe(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

uLong crcOf(uLong c, std::string_view bytes) {
  // zlib takes at most a uInt at a time; a payload is far below that.
  return crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
}

// Over the length too: a damaged length must not pass for another record.
std::uint32_t checksum(std::string_view length, std::string_view payload) {
  return static_cast<std::uint32_t>(crcOf(crcOf(crc32(0L, Z_NULL, 0), length), payload));
}

}  // namespace

std::size_t recordSize(const Record& r) {
  return kRecordHead + kPayloadHead + r.address.size() + r.body.size();
}

bool appendRecord(std::string& out, const Record& r) {
  const std::size_t payload = kPayloadHead + r.address.size() + r.body.size();
  if (r.address.size() > std::numeric_limits<std::uint16_t>::max() || payload > kMaxPayload) {
    return false;
  }
  const std::size_t start = out.size();
  putLe(out, payload, 4);
  putLe(out, 0, 4);  // the checksum, once the payload is in
  out += static_cast<char>(r.kind);
  putLe(out, static_cast<std::uint64_t>(r.unixMs), 8);
  putLe(out, r.address.size(), 2);
  out += r.address;
  out += r.body;
  const std::string_view whole(out);
  const std::uint32_t c = checksum(whole.substr(start, 4), whole.substr(start + kRecordHead));
  for (int i = 0; i < 4; ++i) {
    out[start + 4 + static_cast<std::size_t>(i)] = static_cast<char>((c >> (8 * i)) & 0xFF);
  }
  return true;
}

SegmentReader::SegmentReader(std::string_view bytes, std::size_t checked)
    : bytes_(bytes), checked_(checked) {
  if (bytes_.substr(0, kSegmentMagic.size()) == kSegmentMagic) {
    at_ = kSegmentMagic.size();
  } else {
    damaged_ = !bytes_.empty();
    at_ = 0;
    bytes_ = bytes_.substr(0, 0);
  }
}

bool SegmentReader::next(Record& r) {
  if (damaged_ || at_ >= bytes_.size()) return false;
  const std::size_t left = bytes_.size() - at_;
  auto bad = [&] {
    damaged_ = true;
    return false;
  };
  if (left < kRecordHead) return bad();
  const std::size_t payload = getLe(bytes_, at_, 4);
  if (payload < kPayloadHead || payload > kMaxPayload || left - kRecordHead < payload) return bad();
  const std::uint32_t want = static_cast<std::uint32_t>(getLe(bytes_, at_ + 4, 4));
  if (checked_ > 0) {
    --checked_;
  } else if (checksum(bytes_.substr(at_, 4), bytes_.substr(at_ + kRecordHead, payload)) != want) {
    return bad();
  }
  const std::size_t p = at_ + kRecordHead;
  const auto kind = static_cast<Kind>(static_cast<unsigned char>(bytes_[p]));
  if (!isData(kind) && kind != Kind::Log) return bad();
  const std::size_t addressSize = getLe(bytes_, p + 9, 2);
  if (kPayloadHead + addressSize > payload) return bad();
  r.kind = kind;
  r.unixMs = static_cast<std::int64_t>(getLe(bytes_, p + 1, 8));
  r.address = bytes_.substr(p + kPayloadHead, addressSize);
  r.body = bytes_.substr(p + kPayloadHead + addressSize, payload - kPayloadHead - addressSize);
  at_ = p + payload;
  return true;
}

}  // namespace sdk::buffer
