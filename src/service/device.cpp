/*
 * Copies each device out of its model and fills what it lacks from the model's configuration,
 * leaving the source untouched. Tags are merged in two passes, the device's first, with an index
 * from id to output position keeping ids unique.
 */
#include "service/device.h"

#include <string>
#include <unordered_map>

namespace service {
namespace {

using TagIndex = std::unordered_map<std::string, std::size_t>;

// Appends the tags of `src` to `out`, one per id, a later tag replacing the
// earlier one in place; ids in `locked` are left alone.
void mergeTags(std::vector<models::Tag>& out, TagIndex& index, const std::vector<models::Tag>& src,
               const TagIndex* locked) {
  for (const auto& tag : src) {
    if (locked != nullptr && locked->count(tag.ID) != 0) continue;
    // For a known id try_emplace keeps the stored position, so the tag is overwritten there and
    // the order stays.
    auto [it, fresh] = index.try_emplace(tag.ID, out.size());
    if (fresh) {
      out.push_back(tag);
    } else {
      out[it->second] = tag;
    }
  }
}

}  // namespace

std::vector<models::Tag> tagsCompletion(const std::vector<models::Tag>& modelTag,
                                        const std::vector<models::Tag>& deviceTag) {
  std::vector<models::Tag> out;
  out.reserve(deviceTag.size() + modelTag.size());
  TagIndex index;
  mergeTags(out, index, deviceTag, nullptr);
  // The second pass adds to index, so it needs this snapshot: otherwise a tag id repeated within
  // the model would look locked and its later tag would be skipped.
  const TagIndex deviceIds = index;
  mergeTags(out, index, modelTag, &deviceIds);
  return out;
}

sdk::Result<std::vector<models::Device>> devicesFromModels(const std::vector<models::Model>& src) {
  if (src.empty()) return {{}, sdk::Error("模型数组长度为0")};
  std::vector<models::Device> out;
  for (const auto& model : src) {
    const models::DeviceConfig& defaults = model.DeviceConfig;
    for (models::Device device : model.Devices) {
      models::DeviceConfig& cfg = device.DeviceConfig;
      if (cfg.Settings.DriverName.empty()) cfg.Settings = defaults.Settings;
      cfg.Tags = tagsCompletion(defaults.Tags, cfg.Tags);
      if (cfg.Commands.empty()) cfg.Commands = defaults.Commands;
      // Must follow the settings fallback, which replaces Settings whole and would overwrite the
      // id.
      cfg.Settings.ModelID = model.Id;
      out.push_back(std::move(device));
    }
  }
  return {std::move(out), {}};
}

}  // namespace service
