#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/models.h"
#include "service/device.h"

namespace {

using models::Device;
using models::Model;
using models::Tag;

Tag tag(std::string id, std::int64_t num, std::string name = "") {
  Tag t;
  t.ID = std::move(id);
  t.Num = num;
  t.Name = std::move(name);
  t.FreqScale = 1;
  return t;
}

// The IDs come out in list order, so comparing them checks both the content and the order of a
// merge.
std::vector<std::string> ids(const std::vector<Tag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.ID);
  return out;
}

std::vector<Device> merge(const char* text) {
  std::vector<Model> ms;
  sdk::Error err = models::readModels(text, ms);
  EXPECT_FALSE(err) << err.text();
  auto r = service::devicesFromModels(ms);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

TEST(devicesFromModels, NoModelsFails) {
  auto r = service::devicesFromModels({});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "模型数组长度为0");
  EXPECT_TRUE(r.value.empty());
}

TEST(devicesFromModels, ModelsWithoutDevicesYieldNothing) {
  auto r = service::devicesFromModels({Model{}, Model{}});
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.value.empty());
}

TEST(devicesFromModels, EmptyDriverNameTakesTheModelSettingsWhole) {
  auto devices = merge(R"([{"id": "m", "device": {"settings": {"addr": "127.0.0.1", "port": 5000,
      "channels": 4, "startChannel": 3, "testName": "mt"}},
    "devices": [{"id": "d", "device": {"settings": {"addr": "10.1.1.1", "port": 1, "channels": 2,
      "testNumber": "own"}}}]}])");
  ASSERT_EQ(devices.size(), 1u);
  const models::Settings& s = devices[0].DeviceConfig.Settings;
  EXPECT_EQ(s.Addr, "127.0.0.1");
  EXPECT_EQ(s.Port, 5000);
  EXPECT_EQ(s.Channels, 4);
  EXPECT_EQ(s.StartChannel, 3);
  EXPECT_EQ(s.TestName, "mt");
  EXPECT_EQ(s.TestNumber, "");  // nothing of the device's own settings survives
  EXPECT_EQ(s.ModelID, "m");
}

TEST(devicesFromModels, DriverNameKeepsTheDeviceSettingsEvenEmptyOnes) {
  auto devices = merge(R"([{"id": "m", "device": {"settings": {"addr": "127.0.0.1", "port": 5000,
      "channels": 4}}, "devices": [{"id": "d", "device": {"settings": {"driverName": "x"}}}]}])");
  ASSERT_EQ(devices.size(), 1u);
  const models::Settings& s = devices[0].DeviceConfig.Settings;
  EXPECT_EQ(s.Addr, "");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.Channels, 0);
  EXPECT_EQ(s.DriverName, "x");
  EXPECT_EQ(s.ModelID, "m");
}

TEST(devicesFromModels, ModelIdOverridesAnyGivenValue) {
  auto devices = merge(R"([{"id": "m1", "device": {"settings": {"ModelID": "fromModel"}},
      "devices": [{"id": "a"}, {"id": "b", "device": {"settings": {"driverName": "x",
      "modelID": "fromDevice"}}}]}, {"id": "m2", "devices": [{"id": "c"}]}])");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].Id, "a");
  EXPECT_EQ(devices[0].DeviceConfig.Settings.ModelID, "m1");
  EXPECT_EQ(devices[1].Id, "b");
  EXPECT_EQ(devices[1].DeviceConfig.Settings.ModelID, "m1");
  EXPECT_EQ(devices[2].Id, "c");
  EXPECT_EQ(devices[2].DeviceConfig.Settings.ModelID, "m2");
}

TEST(devicesFromModels, CommandsComeFromTheModelOnlyWhenTheDeviceHasNone) {
  auto devices = merge(R"([{"id": "m", "device": {"commands": [{}, {}, {}]},
      "devices": [{"id": "none"}, {"id": "own", "device": {"commands": [{"a": 1}]}}]}])");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].DeviceConfig.Commands.size(), 3u);
  EXPECT_EQ(devices[1].DeviceConfig.Commands.size(), 1u);
}

TEST(devicesFromModels, InputIsNotChanged) {
  Model m;
  m.Id = "m";
  m.DeviceConfig.Tags = {tag("t", 1)};
  m.Devices.push_back(Device{"d", "u", {}});
  std::vector<Model> src{m};
  auto r = service::devicesFromModels(src);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(src[0].Devices[0].DeviceConfig.Tags.empty());
  EXPECT_TRUE(src[0].Devices[0].DeviceConfig.Settings.ModelID.empty());
  EXPECT_EQ(ids(r.value[0].DeviceConfig.Tags), std::vector<std::string>{"t"});
}

// The winning tag replaces the other as a unit; no field is filled from the model's tag of the
// same ID.
TEST(TagsCompletion, DeviceTagWinsWholeOverModelTag) {
  auto out = service::tagsCompletion({tag("a", 1, "model"), tag("b", 2, "model")},
                                     {tag("a", 5, "device")});
  ASSERT_EQ(ids(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out[0].Num, 5);
  EXPECT_EQ(out[0].Name, "device");
  EXPECT_EQ(out[1].Name, "model");
}

TEST(TagsCompletion, LaterDuplicateInOneListWins) {
  auto out = service::tagsCompletion({tag("m", 1, "first"), tag("m", 2, "second")},
                                     {tag("d", 3, "first"), tag("x", 4), tag("d", 5, "second")});
  // A duplicate keeps the place of its first appearance but the content of its last: d stays ahead
  // of x, yet has Num 5 from the third entry. The same holds for m in the model list.
  ASSERT_EQ(ids(out), (std::vector<std::string>{"d", "x", "m"}));
  EXPECT_EQ(out[0].Name, "second");
  EXPECT_EQ(out[0].Num, 5);
  EXPECT_EQ(out[2].Name, "second");
}

TEST(TagsCompletion, EmptyIdsCountAsOneId) {
  auto out = service::tagsCompletion({tag("", 1, "model"), tag("k", 2)},
                                     {tag("", 3, "device1"), tag("", 4, "device2")});
  ASSERT_EQ(ids(out), (std::vector<std::string>{"", "k"}));
  EXPECT_EQ(out[0].Name, "device2");
}

// The ID c is in both lists and takes its place from the device list. The model's remaining tags z
// and y follow in their own order, so nothing is sorted by ID or Num.
TEST(TagsCompletion, FixedOrderDeviceFirstThenModelOnly) {
  auto out = service::tagsCompletion({tag("z", 1), tag("y", 2), tag("c", 3)},
                                     {tag("c", 4), tag("b", 5), tag("a", 6)});
  EXPECT_EQ(ids(out), (std::vector<std::string>{"c", "b", "a", "z", "y"}));
  EXPECT_TRUE(service::tagsCompletion({}, {}).empty());
}

}  // namespace
