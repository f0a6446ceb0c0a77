#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/models.h"
#include "sdk/core/json.h"

namespace {

using models::Model;

TEST(ReadModels, FullConfiguration) {
  const char* text = R"([{
    "id": "m1",
    "device": {
      "tags": [{"id": "t1", "name": "temp", "pointName": "P1", "num": 3, "EU": "C", "freqScale": 2}],
      "commands": [{"name": "ignored"}, null],
      "settings": {"testName": "run", "testNumber": "7", "addr": "127.0.0.1", "port": 5000,
                   "baseFreq": 1000.5, "channels": 4, "startChannel": 3, "driverName": "d"}
    },
    "devices": [{"id": "d1", "uid": "u1", "device": {"settings": {"addr": "10.0.0.1"}}}]
  }])";
  std::vector<Model> out;
  sdk::Error err = models::readModels(text, out);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(out.size(), 1u);
  const Model& m = out[0];
  EXPECT_EQ(m.Id, "m1");
  ASSERT_EQ(m.DeviceConfig.Tags.size(), 1u);
  const models::Tag& t = m.DeviceConfig.Tags[0];
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Name, "temp");
  EXPECT_EQ(t.PointName, "P1");
  EXPECT_EQ(t.Num, 3);
  EXPECT_EQ(t.EU, "C");
  EXPECT_EQ(t.FreqScale, 2);
  // The null entry counts as a command too, so the list keeps the length it has in the text.
  EXPECT_EQ(m.DeviceConfig.Commands.size(), 2u);
  const models::Settings& s = m.DeviceConfig.Settings;
  EXPECT_EQ(s.TestName, "run");
  EXPECT_EQ(s.TestNumber, "7");
  EXPECT_EQ(s.Addr, "127.0.0.1");
  EXPECT_EQ(s.Port, 5000);
  // 1000.5 has an exact float32 form, so comparing for equality is sound here.
  EXPECT_EQ(s.BaseFreq, 1000.5f);
  EXPECT_EQ(s.Channels, 4);
  EXPECT_EQ(s.StartChannel, 3);
  EXPECT_EQ(s.DriverName, "d");
  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_EQ(m.Devices[0].Id, "d1");
  EXPECT_EQ(m.Devices[0].Uid, "u1");
  EXPECT_EQ(m.Devices[0].DeviceConfig.Settings.Addr, "10.0.0.1");
}

TEST(ReadModels, NullAndEmptyAreEmptyLists) {
  for (const char* text : {"null", "[]", " [ ] "}) {
    // The list starts with two models so that an empty result shows success replaces the old
    // content and does not append to it.
    std::vector<Model> out(2);
    ASSERT_FALSE(models::readModels(text, out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
}

TEST(ReadModels, KeysMatchExactlyFirstThenIgnoringCase) {
  // No key here is spelled as in the full configuration above, so each one is found by the match
  // that ignores case: "eu" fills EU and "modelid" fills ModelID. "Unlisted" matches no field and
  // its nested value is skipped.
  const char* text = R"([{"ID": "m", "DEVICES": [{"Id": "d", "UID": "u", "Device": {
      "Tags": [{"eu": "V", "NUM": 2, "FreqScale": 1, "PointName": "p", "Unlisted": [1, {}]}],
      "Settings": {"modelid": "given", "ADDR": "h", "Port": 1}}}]}])";
  std::vector<Model> out;
  ASSERT_FALSE(models::readModels(text, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Id, "m");
  const models::Device& d = out[0].Devices.at(0);
  EXPECT_EQ(d.Id, "d");
  EXPECT_EQ(d.Uid, "u");
  const models::Tag& t = d.DeviceConfig.Tags.at(0);
  EXPECT_EQ(t.EU, "V");
  EXPECT_EQ(t.Num, 2);
  EXPECT_EQ(t.FreqScale, 1);
  EXPECT_EQ(t.PointName, "p");
  EXPECT_EQ(d.DeviceConfig.Settings.ModelID, "given");
  EXPECT_EQ(d.DeviceConfig.Settings.Addr, "h");
  EXPECT_EQ(d.DeviceConfig.Settings.Port, 1);
}

TEST(ReadModels, NullMembersAndElementsLeaveZeroValues) {
  // A null inside a list still makes an element with default fields, so positions are kept: two
  // models, then two devices and one tag in the second model. A null member leaves its field as it
  // was constructed, which is 0 for the port.
  const char* text = R"([null, {"id": null, "device": null, "devices": [null,
      {"id": "d", "device": {"tags": [null], "settings": {"port": null, "baseFreq": null}}}]}])";
  std::vector<Model> out;
  sdk::Error err = models::readModels(text, out);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].Id.empty());
  ASSERT_EQ(out[1].Devices.size(), 2u);
  EXPECT_TRUE(out[1].Devices[0].Id.empty());
  const models::Device& d = out[1].Devices[1];
  ASSERT_EQ(d.DeviceConfig.Tags.size(), 1u);
  EXPECT_TRUE(d.DeviceConfig.Tags[0].ID.empty());
  EXPECT_EQ(d.DeviceConfig.Settings.Port, 0);
}

TEST(ReadModels, IntegerExtremesFit) {
  // These are the two ends of int64. A detour through a double would round the upper one to
  // 9223372036854775808, which no longer fits, so integers have to be read as integers.
  const char* text = R"([{"device": {"settings": {"port": 9223372036854775807,
      "channels": -9223372036854775808}}}])";
  std::vector<Model> out;
  ASSERT_FALSE(models::readModels(text, out));
  EXPECT_EQ(out[0].DeviceConfig.Settings.Port, INT64_MAX);
  EXPECT_EQ(out[0].DeviceConfig.Settings.Channels, INT64_MIN);
}

// One text to refuse. The name also becomes part of the test's name, and wantInError is a piece of
// the error text: either the path to the value or the reason.
struct BadCase {
  const char* name;
  const char* text;
  const char* wantInError;
};

class ReadModelsRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReadModelsRefuses, WholeTextFailsAndOutputIsUntouched) {
  const BadCase& c = GetParam();
  // The output holds one marked model beforehand. Finding it unchanged shows that nothing is
  // handed over until the whole text has been read.
  std::vector<Model> out(1);
  out[0].Id = "kept";
  sdk::Error err = models::readModels(c.text, out);
  ASSERT_TRUE(err) << c.text;
  EXPECT_EQ(err.text().rfind("json: ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find(c.wantInError), std::string::npos) << err.text();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Id, "kept");
}

// These wrap a member in the smallest configuration that reaches a tag or the settings. They work
// by joining adjacent string literals, so the argument must itself be a literal: TAGS(R"("num":
// 2.0)") gives [{"devices": [{"device": {"tags": [{"num": 2.0}]}}]}].
#define TAGS(x) R"([{"devices": [{"device": {"tags": [{)" x R"(}]}}]}])"
#define SETTINGS(x) R"([{"device": {"settings": {)" x R"(}}}])"

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadModelsRefuses,
    ::testing::Values(
        BadCase{"fractionTwoPointZero", TAGS(R"("num": 2.0)"), "[0].devices[0].device.tags[0].num"},
        BadCase{"fraction", TAGS(R"("freqScale": 3.5)"), "not a 64-bit integer"},
        BadCase{"exponent", TAGS(R"("num": 1e2)"), "not a 64-bit integer"},
        BadCase{"stringForInteger", SETTINGS(R"("port": "5000")"), "a string is not an integer"},
        BadCase{"boolForInteger", SETTINGS(R"("port": true)"), "a boolean is not an integer"},
        BadCase{"aboveInt64", SETTINGS(R"("port": 9223372036854775808)"), "out of the 64-bit"},
        BadCase{"belowInt64", SETTINGS(R"("port": -9223372036854775809)"), "not a 64-bit integer"},
        BadCase{"aboveFloat32", SETTINGS(R"("baseFreq": 3.5e38)"), "out of the float32 range"},
        BadCase{"stringForFloat", SETTINGS(R"("baseFreq": "1")"), "a string is not a number"},
        BadCase{"numberForString", SETTINGS(R"("addr": 1)"), "a number is not a string"},
        BadCase{"stringForList", R"([{"device": {"tags": "t"}}])", "a string is not a list"},
        BadCase{"stringCommand", R"([{"device": {"commands": ["x"]}}])", "[0].device.commands[0]"},
        BadCase{"listCommand", R"([{"device": {"commands": [[]]}}])", "a list is not an object"},
        BadCase{"listForRecord", R"([{"device": []}])", "a list is not an object"},
        BadCase{"topLevelObject", R"({"id": "m"})", "not a JSON array"},
        BadCase{"topLevelString", R"("x")", "not a JSON array"},
        BadCase{"syntax", R"([{"id": )", "parse error"},
        BadCase{"trailing", R"([] x)", "parse error"}, BadCase{"empty", "", "parse error"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST(ReadModels, UnlistedKeysAreIgnoredWhateverTheirValue) {
  // The 1.5 would be refused in an integer field, but type checks apply only to keys that some
  // field claims.
  const char* text = R"([{"id": "m", "extra": {"deep": [1, 2.5, "x"]}, "device": {"other": 1.5}}])";
  std::vector<Model> out;
  ASSERT_FALSE(models::readModels(text, out));
  EXPECT_EQ(out[0].Id, "m");
}

TEST(TagJson, KeysInDeclaredOrderWithWriterEscapes) {
  models::Tag t{"t<1>", "na\"me", "p", 3, "°C", 2};
  std::string out;
  models::appendTagJson(out, t);
  EXPECT_EQ(out, R"({"id":"t\u003c1\u003e","name":"na\"me","pointName":"p","num":3,"EU":"°C",)"
                 R"("freqScale":2})");
}

TEST(TagJson, RecordCarriesItsObjectWithFloatNumbers) {
  models::TagRecord rec(models::Tag{"t1", "n", "p", -7, "V", 4});
  std::string out;
  ASSERT_FALSE(rec.appendJson(out));
  EXPECT_EQ(out, R"({"id":"t1","name":"n","pointName":"p","num":-7,"EU":"V","freqScale":4})");
  const sdk::Map* obj = rec.jsonObject();
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->size(), 6u);
  EXPECT_EQ(obj->at("id"), sdk::Value::makeString("t1"));
  // The text shows -7 without a fraction, yet the object holds it as a float64. This matches the
  // reader, which is why the comparison with the parsed text at the end can hold; storing an
  // integer value here would break it.
  EXPECT_EQ(obj->at("num"), sdk::Value::makeFloat64(-7.0));
  EXPECT_EQ(obj->at("freqScale"), sdk::Value::makeFloat64(4.0));
  EXPECT_EQ(obj->at("EU"), sdk::Value::makeString("V"));
  // The same object the host's reader makes of the record's text.
  auto parsed = sdk::json::parse(out);
  ASSERT_FALSE(parsed.err);
  EXPECT_EQ(parsed.value.asMap(), *obj);
}

TEST(DumpDevices, OneLineWithTheFieldsPeopleLookFor) {
  models::Device d;
  d.Id = "d1";
  d.Uid = "u1";
  d.DeviceConfig.Tags.push_back(models::Tag{"t1", "", "", 3, "", 1});
  d.DeviceConfig.Settings.Addr = "127.0.0.1";
  d.DeviceConfig.Settings.Port = 5000;
  std::string dump = models::dumpDevices({d});
  // A dump has to fit one log line, so a newline between records or fields would be an error.
  EXPECT_EQ(dump.find('\n'), std::string::npos);
  for (const char* part : {"Id:d1", "Uid:u1", "ID:t1", "Num:3", "Addr:127.0.0.1", "Port:5000"}) {
    EXPECT_NE(dump.find(part), std::string::npos) << part << " in " << dump;
  }
  // No devices still gives visible brackets and not an empty string.
  EXPECT_EQ(models::dumpDevices({}), "[]");
}

}  // namespace
