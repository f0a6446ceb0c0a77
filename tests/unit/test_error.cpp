// Error codes: the value itself, and the codes set at the origins whose
// callers tell errors apart by them. The station link's codes are tested
// with the link (test_operation), the brokers' with the brokers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "sdk/command/command_codec.h"
#include "sdk/config/config.h"
#include "sdk/core/error.h"
#include "sdk/core/json.h"
#include "sdk/publish/publish.h"

namespace {

using sdk::Error;
using sdk::ErrorCode;

constexpr ErrorCode kEvery[] = {
    ErrorCode::None,     ErrorCode::Other,        ErrorCode::Closed,   ErrorCode::Timeout,
    ErrorCode::Refused,  ErrorCode::NotConnected, ErrorCode::Protocol, ErrorCode::Tls,
    ErrorCode::Io,       ErrorCode::Config,       ErrorCode::Type,     ErrorCode::TooDeep,
    ErrorCode::TooLarge,
};

TEST(Error, CodeBesideTheText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.code(), ErrorCode::None);

  Error plain("something failed");
  EXPECT_TRUE(plain);
  EXPECT_EQ(plain.code(), ErrorCode::Other);
  EXPECT_EQ(plain.text(), "something failed");

  Error closed(ErrorCode::Closed, "read: use of closed network connection");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(closed.is(ErrorCode::Closed));
  EXPECT_FALSE(closed.is(ErrorCode::Other));
  EXPECT_EQ(closed.text(), "read: use of closed network connection");

  // None means success only: an error made with it is still an error.
  Error odd(ErrorCode::None, "x");
  EXPECT_TRUE(odd);
  EXPECT_EQ(odd.code(), ErrorCode::Other);
  // An empty text is an error all the same.
  EXPECT_TRUE(Error(ErrorCode::Timeout, ""));
}

TEST(Error, EveryCodeHasItsOwnName) {
  std::set<std::string> names;
  for (ErrorCode c : kEvery) {
    std::string name(sdk::codeName(c));
    EXPECT_NE(name, "unknown");
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_EQ(sdk::codeName(ErrorCode::NotConnected), "notConnected");
}

sdk::Point samplePoint() {
  return sdk::Point{
      "dev-01",
      "m7",
      "42",
      {{sdk::Value::makeMap({{"id", sdk::Value::makeString("t")}}), sdk::Value::makeInt(1)}},
      1600000000000};
}

// Each origin, the code its callers test and the text it keeps.
TEST(Error, CodesAtTheirOrigins) {
  struct Case {
    const char* name;
    std::function<Error()> make;
    ErrorCode want;
    std::string text;  // empty: not pinned here
  };
  const std::string tooDeep(sdk::json::kMaxDepth + 1, '[');
  const Case cases[] = {
      {"a JSON text nested too deep", [&] { return sdk::json::parse(tooDeep).err; },
       ErrorCode::TooDeep, "json: exceeded max depth"},
      {"the depth check before reading", [&] { return sdk::json::checkDepth(tooDeep); },
       ErrorCode::TooDeep, "json: exceeded max depth"},
      {"a JSON syntax error", [] { return sdk::json::parse("{").err; }, ErrorCode::Other, ""},
      {"a number past the double range", [] { return sdk::json::parse("1e400").err; },
       ErrorCode::Other, ""},
      {"a request field of the wrong kind",
       [] { return sdk::command::decodeRequest(R"({"requestId":1})").err; }, ErrorCode::Type,
       "json: cannot unmarshal number into request.requestId of type string"},
      {"a request that is no object", [] { return sdk::command::decodeRequest("[]").err; },
       ErrorCode::Type, "json: cannot unmarshal array into request"},
      {"a point with no MQTT client",
       [] { return sdk::writePoints(samplePoint(), "mqtt", nullptr, nullptr); },
       ErrorCode::NotConnected, "Not Connected"},
      {"a point with no AMQP connection",
       [] { return sdk::writePoints(samplePoint(), "rabbit", nullptr, nullptr); },
       ErrorCode::NotConnected, "amqp: no connection"},
      {"a port out of range", [] { return sdk::config::checkPort("mqtt.port", 0); },
       ErrorCode::Config, ""},
      {"a configuration line without '='", [] { return sdk::config::parseIni("[a]\nkey").err; },
       ErrorCode::Config, "ini: line 2: neither '=' nor ':' separates a key from a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.make();
    ASSERT_TRUE(e);
    EXPECT_EQ(sdk::codeName(e.code()), sdk::codeName(c.want)) << e.text();
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

}  // namespace
