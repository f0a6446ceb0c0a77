// Value conversion on arbitrary tag JSON and raw values: any "fixed" or "mod"
// setting, any range, must neither hang nor crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "sdk/core/json.h"
#include "sdk/publish/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  double rawNumber;
  std::memcpy(&rawNumber, data, sizeof rawNumber);
  std::uint8_t kind = data[8];
  std::string_view text(reinterpret_cast<const char*>(data + 9), size - 9);
  auto tag = sdk::json::parse(text);
  if (tag.err) return 0;
  sdk::Value raw;
  switch (kind % 5) {
    case 0:
      raw = sdk::Value::makeFloat64(rawNumber);
      break;
    case 1:
      raw = sdk::Value::makeFloat32(static_cast<float>(rawNumber));
      break;
    case 2:
      raw = sdk::Value::makeInt64(static_cast<std::int64_t>(kind) * 1000 - 3000);
      break;
    case 3:
      raw = sdk::Value::makeUint16(static_cast<std::uint16_t>(kind * 251));
      break;
    default:
      raw = sdk::Value::makeString(std::string(text.substr(0, 8)));
      break;
  }
  (void)sdk::ConvertValue(tag.value, raw);
  return 0;
}
