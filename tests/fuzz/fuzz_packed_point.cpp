// The packed data message from both sides. Any bytes given to unpackPoint
// are refused, leaving the text alone, or give a message of the text form's
// shape with no control byte in it. And the same bytes read as a point of
// numbers, strings and records of their own JSON pack and unpack to exactly
// appendPoint's text, or are refused by both forms with the same error.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/json.h"
#include "sdk/publish/packed_point.h"
#include "sdk/publish/publish.h"

namespace {

class OwnJson final : public sdk::Record {
 public:
  explicit OwnJson(std::string json) : json_(std::move(json)) {}
  sdk::Error appendJson(std::string& out) const override {
    out += json_;
    return {};
  }

 private:
  std::string json_;
};

// Takes up to `n` bytes from the front of `in`.
std::string_view take(std::string_view& in, std::size_t n) {
  n = std::min(n, in.size());
  std::string_view head = in.substr(0, n);
  in.remove_prefix(n);
  return head;
}

std::uint64_t number(std::string_view bytes) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data(), bytes.size());
  return v;
}

sdk::Value valueOf(std::string_view& in) {
  const std::string_view kind = take(in, 1);
  switch (kind.empty() ? 0 : kind[0] & 7) {
    case 0:
      return sdk::Value::makeFloat32(
          std::bit_cast<float>(static_cast<std::uint32_t>(number(take(in, 4)))));
    case 1:
      return sdk::Value::makeFloat64(std::bit_cast<double>(number(take(in, 8))));
    case 2:
      return sdk::Value::makeInt64(static_cast<std::int64_t>(number(take(in, 8))));
    case 3:
      return sdk::Value::makeUint64(number(take(in, 8)));
    case 4:
      return sdk::Value::makeRecord(
          std::make_shared<OwnJson>(std::string(take(in, number(take(in, 1)) % 8))));
    case 5:
      return sdk::Value::makeBool(true);
    default:
      return sdk::Value::makeString(std::string(take(in, number(take(in, 1)) % 16)));
  }
}

void checkUnpack(std::string_view bytes) {
  std::string out = "<";
  if (sdk::unpackPoint(bytes, out)) {
    if (out != "<") std::abort();
    return;
  }
  const std::string_view text = std::string_view(out).substr(1);
  if (!text.starts_with(sdk::packed::kWords[0]) || !text.ends_with('}')) std::abort();
  for (char c : text) {
    if (!sdk::packed::isText(c)) std::abort();
  }
}

void checkRoundTrip(std::string_view in) {
  sdk::Point p{"u\x01", "m", "n", {}, static_cast<std::int64_t>(number(take(in, 8)))};
  for (int i = 0; !in.empty() && i < 64; ++i) {
    const std::string id(take(in, 1));
    p.Fields.push_back({sdk::Value::makeMap({{"id", sdk::Value::makeString(id)}}), valueOf(in)});
  }
  std::string text;
  const sdk::Error textErr = sdk::appendPoint(p, text);
  std::string packed;
  bool isPacked = false;
  const sdk::Error packedErr = sdk::appendPackedPoint(p, packed, isPacked);
  if (textErr || packedErr) {
    if (textErr.text() != packedErr.text() || !text.empty() || !packed.empty()) std::abort();
    return;
  }
  if (!isPacked) {
    if (packed != text) std::abort();
    return;
  }
  std::string back;
  if (sdk::unpackPoint(packed, back) || back != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkUnpack(bytes);
  checkRoundTrip(bytes);
  return 0;
}
