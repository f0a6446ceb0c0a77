// The device configuration reader and the merge on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "service/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<models::Model> list;
  if (models::readModels(text, list)) return 0;
  auto devices = service::devicesFromModels(list);
  if (!devices.err) (void)models::dumpDevices(devices.value);
  return 0;
}
