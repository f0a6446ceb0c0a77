// The INI reader and the integer-literal reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = sdk::config::parseIni(text);
  (void)sdk::config::parseIntLiteral(text);
  if (!parsed.err) {
    // getString and getInt take only a key, so the parsed text must first become the current
    // configuration.
    sdk::config::setForTesting(parsed.value);
    for (const auto& [section, keys] : parsed.value) {
      for (const auto& [key, value] : keys) {
        // Both getters are asked for each key, so getInt also meets values that are not integers.
        std::string full = section + "." + key;
        (void)sdk::config::getString(full);
        (void)sdk::config::getInt(full);
      }
    }
  }
  return 0;
}
