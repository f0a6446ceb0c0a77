// Query escaping of the command channel's URL and the user-info rules.
#include <gtest/gtest.h>

#include <string>

#include "sdk/command/command_channel.h"
#include "sdk/core/text.h"
#include "sdk/core/url.h"

namespace {

TEST(QueryValue, EscapesWhatWouldBreakTheQueryAndKeepsTheRest) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"Station driver", "Station%20driver"},
      {"a&b=c", "a%26b=c"},
      {"#1", "%231"},
      {"100%", "100%25"},
      {"a+b", "a+b"},  // legal, and a gateway may read it either way: left alone
      {"semi;colon", "semi%3Bcolon"},
      {"驱动", "%E9%A9%B1%E5%8A%A8"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {std::string("tab\tnl\ncr\rnul\0", 14), "tab%09nl%0Acr%0Dnul%00"},
      {"\x7f\xff", "%7F%FF"},
      {"AZaz09-._~!$'()*,=:@/?", "AZaz09-._~!$'()*,=:@/?"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdk::url::escapeQueryValue(c.in), c.out) << c.in;
  }
}

// Escaping then decoding gives back every byte.
TEST(QueryValue, DecodesBackToTheSameBytes) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string escaped = sdk::url::escapeQueryValue(all);
  EXPECT_EQ(escaped.find_first_of(" &#;\"<>"), std::string::npos) << escaped;
  EXPECT_EQ(sdk::text::percentDecode(escaped), all);
}

TEST(CommandChannelUrl, EveryValueIsEscaped) {
  sdk::CommandChannelContext ctx;
  ctx.traefikAddress = "gw:8080";
  ctx.driverId = "d&1";
  ctx.driverName = "Station driver #2 für Halle+3";
  ctx.serviceId = "svc_AbC123";
  ctx.distributed = "node a";
  EXPECT_EQ(sdk::commandChannelUrl(ctx),
            "ws://gw:8080/driver/ws?driverId=d%261&driverName=Station%20driver%20%232%20f%C3%BCr"
            "%20Halle+3&serviceId=svc_AbC123&distributed=node%20a");
  // Plain values come out as they always did.
  ctx.driverId = "station-driver";
  ctx.driverName = "station";
  ctx.distributed = "";
  EXPECT_EQ(sdk::commandChannelUrl(ctx),
            "ws://gw:8080/driver/ws?driverId=station-driver&driverName=station&serviceId="
            "svc_AbC123&distributed=");
}

TEST(UserInfo, PasswordSpan) {
  const struct {
    const char* in;
    const char* password;  // nullptr: none
  } cases[] = {
      {"http://admin:secret@consul", "secret"},
      {"https://admin:se:cr@et@consul:8501", "se:cr@et"},
      {"admin:secret@consul", "secret"},
      {"http://admin@consul", nullptr},
      {"http://consul", nullptr},
      {"consul", nullptr},
      {"http://admin:@consul", ""},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    sdk::url::Span s = sdk::url::userInfoPassword(c.in);
    std::string in = c.in;
    if (c.password == nullptr || *c.password == '\0') {
      EXPECT_EQ(s.len, 0u) << c.in;
    } else {
      EXPECT_EQ(in.substr(s.pos, s.len), c.password) << c.in;
    }
  }
}

}  // namespace
