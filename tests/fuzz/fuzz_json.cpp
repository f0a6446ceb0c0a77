// The JSON reader and the host's writer: whatever the reader accepts, the
// writer writes, and the reader reads that back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool trailing : {false, true}) {
    auto parsed = sdk::json::parse(text, trailing);
    if (parsed.err) continue;
    auto written = sdk::json::write(parsed.value);
    if (written.err) std::abort();  // parsed numbers are finite, so writing cannot fail
    auto again = sdk::json::parse(written.value);
    if (again.err || !(again.value == parsed.value)) std::abort();
  }
  return 0;
}
