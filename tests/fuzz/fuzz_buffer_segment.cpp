// The buffer's segment reader faces whatever a damaged disk or a cut-short
// write left: any bytes must read cleanly up to the first bad record, and
// every record read must write back to exactly the bytes it came from, and
// a packed data body must unpack or be refused, never crash the drain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/buffer/segment.h"
#include "sdk/publish/packed_point.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sdk::buffer::SegmentReader reader(bytes);
  std::string again(sdk::buffer::kSegmentMagic);
  sdk::buffer::Record r;
  while (reader.next(r)) {
    if (!sdk::buffer::appendRecord(again, r)) std::abort();
    if (r.kind == sdk::buffer::Kind::PackedData) {
      std::string text;
      if (sdk::unpackPoint(r.body, text) && !text.empty()) std::abort();
    }
  }
  const bool started = bytes.starts_with(sdk::buffer::kSegmentMagic);
  if (started && bytes.substr(0, reader.offset()) != again) std::abort();
  if (reader.offset() > size) std::abort();
  if (!reader.damaged() && started && reader.offset() != size) std::abort();
  return 0;
}
