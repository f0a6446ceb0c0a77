#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/value.h"

// The driver configuration records: a list of device models, each with
// default settings, tags and commands, and its devices.
namespace models {

// One measured point, bound to one station channel. Its JSON form (keys in
// declared order) is what the host reads the tag id and conversion settings
// from, so it is also an sdk::Record.
struct Tag {
  std::string ID;              // "id"
  std::string Name;            // "name"
  std::string PointName;       // "pointName"
  std::int64_t Num = 0;        // "num": the station channel
  std::string EU;              // "EU"
  std::int64_t FreqScale = 0;  // "freqScale"
};

// Tags do not change once the configuration is read, so their JSON object
// form is computed once, not per published sample.
class TagRecord final : public sdk::Record {
 public:
  explicit TagRecord(Tag tag);
  const Tag& tag() const { return tag_; }
  sdk::Error appendJson(std::string& out) const override;
  const sdk::Map* jsonObject() const override { return &object_; }
  // The JSON form (appendTagJson) carries no conversion setting.
  const std::string* plainTagId() const override { return &tag_.ID; }

 private:
  Tag tag_;
  sdk::Map object_;
};

// The JSON form of a tag: {"id":..,"name":..,"pointName":..,"num":..,"EU":..,"freqScale":..}.
void appendTagJson(std::string& out, const Tag& tag);

// An element of "commands": its members are ignored, the list is carried.
struct Command {};

struct Settings {
  std::string ModelID;            // no JSON key of its own; set by the merge
  std::string TestName;           // "testName"
  std::string TestNumber;         // "testNumber"
  std::string Addr;               // "addr"
  std::int64_t Port = 0;          // "port"
  float BaseFreq = 0;             // "baseFreq"
  std::int64_t Channels = 0;      // "channels"
  std::int64_t StartChannel = 0;  // "startChannel"
  std::string DriverName;         // "driverName"
};

struct DeviceConfig {
  std::vector<Tag> Tags;          // "tags"
  std::vector<Command> Commands;  // "commands"
  models::Settings Settings;      // "settings"
};

struct Device {
  std::string Id;                     // "id"
  std::string Uid;                    // "uid"
  models::DeviceConfig DeviceConfig;  // "device"
};

struct Model {
  std::string Id;                     // "id"
  models::DeviceConfig DeviceConfig;  // "device"
  std::vector<Device> Devices;        // "devices"
};

// Reads the driver configuration text (a JSON array of models; null is an
// empty list). Keys match exactly, then ignoring letter case; null and
// absent members leave zero values; a member of the wrong type fails the
// whole text with the reader's error text. A text nested deeper than the
// host's JSON reader allows fails with "json: exceeded max depth".
sdk::Error readModels(std::string_view text, std::vector<Model>& out);

// A readable one-line dump for debug console lines.
std::string dumpDevices(const std::vector<Device>& devices);

}  // namespace models
