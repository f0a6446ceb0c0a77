// Platform log messages: topic per level and uid, members in key order,
// local time text, and silence when the message cannot be written.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "sdk/publish/platform_log.h"
#include "sdk/publish/publish.h"
#include "support/fake_brokers.h"

namespace {

using sdk::Value;

const std::string kTime = "\"time\":\"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\"";

TEST(PlatformLog, TopicsAndMemberOrder) {
  struct Case {
    const char* level;
    const char* uid;
    const char* topic;
  };
  const Case cases[] = {{"error", "d1", "logs/error/d1"},
                        {"warn", "", "logs/warn/"},
                        {"info", "a<b", "logs/info/a<b"},
                        {"debug", "d", "logs/debug/d"}};
  for (const Case& c : cases) {
    sdtest::FakeMqtt mqtt;
    sdk::logMessage(&mqtt, c.level, c.uid, Value::makeString("boom"));
    ASSERT_EQ(mqtt.sent.size(), 1u);
    EXPECT_EQ(mqtt.sent[0].address, c.topic);
    std::string uid = c.uid;
    if (uid == "a<b") uid = "a\\\\u003cb";
    std::regex want("\\{\"message\":\"boom\"," + kTime + ",\"uid\":\"" + uid + "\"\\}");
    EXPECT_TRUE(std::regex_match(mqtt.sent[0].body, want)) << mqtt.sent[0].body;
  }
}

TEST(PlatformLog, MessageTextEscapes) {
  sdtest::FakeMqtt mqtt;
  sdk::logMessage(&mqtt, "error", "d", Value::makeString("链路错误 <x>\n"));
  ASSERT_EQ(mqtt.sent.size(), 1u);
  EXPECT_EQ(mqtt.sent[0].body.rfind("{\"message\":\"链路错误 \\u003cx\\u003e\\n\",", 0), 0u)
      << mqtt.sent[0].body;
}

TEST(PlatformLog, LogTopicHasNoUid) {
  sdtest::FakeMqtt mqtt;
  sdk::logTopic(&mqtt, "custom/t", Value::makeFloat64(3));
  ASSERT_EQ(mqtt.sent.size(), 1u);
  EXPECT_EQ(mqtt.sent[0].address, "logs/custom/t");
  EXPECT_TRUE(std::regex_match(mqtt.sent[0].body, std::regex("\\{\"message\":3," + kTime + "\\}")))
      << mqtt.sent[0].body;
}

TEST(PlatformLog, UnwritableMessageSendsNothing) {
  sdtest::FakeMqtt mqtt;
  sdk::logMessage(&mqtt, "error", "d", Value::makeFloat64(std::nan("")));
  EXPECT_TRUE(mqtt.sent.empty());
}

TEST(PlatformLog, DisconnectedOrAbsentClientIsIgnored) {
  sdtest::FakeMqtt mqtt;
  mqtt.connected = false;
  sdk::logMessage(&mqtt, "warn", "d", Value::makeString("x"));
  sdk::logMessage(nullptr, "warn", "d", Value::makeString("x"));
  EXPECT_TRUE(mqtt.sent.empty());
}

}  // namespace
