// The one reading of "host:port" and of URLs, over one table of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sdk/core/address.h"

namespace {

using sdk::address::Fault;

TEST(Address, SplitsHostAndPort) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
    bool hasPort;
    bool bracketed;
    Fault fault;
  } cases[] = {
      {"gw.example:8080", "gw.example", "8080", true, false, Fault::none},
      {"gw.example", "gw.example", "", false, false, Fault::none},
      {"gw.example:", "gw.example", "", true, false, Fault::none},  // empty port
      {":8080", "", "8080", true, false, Fault::none},              // missing host
      {"", "", "", false, false, Fault::none},
      {"[fd00::1]:3128", "fd00::1", "3128", true, true, Fault::none},
      {"[fd00::1]", "fd00::1", "", false, true, Fault::none},
      {"[fd00::1]:", "fd00::1", "", true, true, Fault::none},
      {"[]:80", "", "80", true, true, Fault::none},
      {"[gw.example]:80", "gw.example", "80", true, true, Fault::none},
      {"[fd00::1", "[fd00::1", "", false, true, Fault::unclosedBracket},
      {"[fd00::1:80", "[fd00::1:80", "", false, true, Fault::unclosedBracket},
      {"[fd00::1]x", "fd00::1", "", false, true, Fault::afterBracket},
      {"[fd00::1]]:80", "fd00::1", "", false, true, Fault::afterBracket},
      {"[fd00::1]:80:90", "fd00::1", "80:90", true, true, Fault::tooManyColons},
      {"fd00::1", "fd00::1", "", false, false, Fault::tooManyColons},
      {"a:b:80", "a:b:80", "", false, false, Fault::tooManyColons},
      {"::1:5", "::1:5", "", false, false, Fault::tooManyColons},
      {"gw.example:99999", "gw.example", "99999", true, false, Fault::none},  // checked apart
      {"gw%2Eexample:80", "gw%2Eexample", "80", true, false, Fault::none},    // nothing decoded
  };
  for (const auto& c : cases) {
    sdk::address::HostPort hp = sdk::address::split(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
    EXPECT_EQ(hp.hasPort, c.hasPort) << c.in;
    EXPECT_EQ(hp.bracketed, c.bracketed) << c.in;
    EXPECT_EQ(hp.fault, c.fault) << c.in;
    EXPECT_EQ(hp.ok(), c.fault == Fault::none) << c.in;
  }
}

TEST(Address, PortNumbers) {
  const struct {
    const char* in;
    std::optional<int> port;
  } cases[] = {
      {"80", 80},      {"0", 0},      {"65535", 65535},
      {"0000080", 80}, {"65536", {}}, {"99999999999", {}},
      {"", {}},        {"-1", {}},    {"+1", {}},
      {" 80", {}},     {"80 ", {}},   {"8o", {}},
      {"0x50", {}},    {"http", {}},  {"4294967376", {}},  // 2^32 + 80: no wrap
  };
  for (const auto& c : cases) {
    std::optional<std::uint16_t> got = sdk::address::portNumber(c.in);
    ASSERT_EQ(got.has_value(), c.port.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.port) << c.in;
    }
  }
}

TEST(Address, JoinsAnIPv6HostInBrackets) {
  EXPECT_EQ(sdk::address::join("gw.example", "80"), "gw.example:80");
  EXPECT_EQ(sdk::address::join("fd00::1", "443"), "[fd00::1]:443");
  EXPECT_EQ(sdk::address::join("", "80"), ":80");
  // What join writes, split reads back.
  for (const char* host : {"gw.example", "fd00::1", "10.0.0.1", "::"}) {
    const std::string joined = sdk::address::join(host, "9");
    sdk::address::HostPort hp = sdk::address::split(joined);
    EXPECT_TRUE(hp.ok()) << host;
    EXPECT_EQ(hp.host, host);
    EXPECT_EQ(hp.port, "9");
  }
}

TEST(Address, ReadsUrls) {
  const struct {
    const char* in;
    const char* scheme;    // nullptr: none
    const char* userInfo;  // nullptr: none
    const char* authority;
    const char* host;
    const char* port;
    const char* rest;
    Fault fault;
  } cases[] = {
      {"ws://gw:8080/driver/ws?id=1", "ws", nullptr, "gw:8080", "gw", "8080", "/driver/ws?id=1",
       Fault::none},
      {"wss://gw", "wss", nullptr, "gw", "gw", "", "", Fault::none},
      {"http://user:p%40ss@proxy.local:8080/", "http", "user:p%40ss", "proxy.local:8080",
       "proxy.local", "8080", "/", Fault::none},
      {"socks5://u:se@cret@[fd00::1]:1080", "socks5", "u:se@cret", "[fd00::1]:1080", "fd00::1",
       "1080", "", Fault::none},
      {"proxy.local:3128", nullptr, nullptr, "proxy.local:3128", "proxy.local", "3128", "",
       Fault::none},
      {"ws://gw?x=1#f", "ws", nullptr, "gw", "gw", "", "?x=1#f", Fault::none},
      {"ws://gw#frag", "ws", nullptr, "gw", "gw", "", "#frag", Fault::none},
      {"http://:3128", "http", nullptr, ":3128", "", "3128", "", Fault::none},  // missing host
      {"http://", "http", nullptr, "", "", "", "", Fault::none},
      {"http://u@", "http", "u", "", "", "", "", Fault::none},
      {"http://a/b@c", "http", nullptr, "a", "a", "", "/b@c", Fault::none},  // "@" in the path
      {"ws://[::1", "ws", nullptr, "[::1", "[::1", "", "", Fault::unclosedBracket},
      {"ws://::1/", "ws", nullptr, "::1", "::1", "", "/", Fault::tooManyColons},
      {"HTTP://GW", "HTTP", nullptr, "GW", "GW", "", "", Fault::none},  // nothing folded
      {"", nullptr, nullptr, "", "", "", "", Fault::none},
      {"://", "", nullptr, "", "", "", "", Fault::none},
  };
  for (const auto& c : cases) {
    sdk::address::Url u = sdk::address::parseUrl(c.in);
    EXPECT_EQ(u.hasScheme, c.scheme != nullptr) << c.in;
    EXPECT_EQ(u.scheme, c.scheme ? c.scheme : "") << c.in;
    EXPECT_EQ(u.hasUserInfo, c.userInfo != nullptr) << c.in;
    EXPECT_EQ(u.userInfo, c.userInfo ? c.userInfo : "") << c.in;
    EXPECT_EQ(u.authority, c.authority) << c.in;
    EXPECT_EQ(u.hostPort.host, c.host) << c.in;
    EXPECT_EQ(u.hostPort.port, c.port) << c.in;
    EXPECT_EQ(u.rest, c.rest) << c.in;
    EXPECT_EQ(u.hostPort.fault, c.fault) << c.in;
  }
}

TEST(Address, SplitsUserInfo) {
  const struct {
    const char* in;
    const char* user;
    const char* password;  // nullptr: none
  } cases[] = {
      {"user:secret", "user", "secret"},
      {"user", "user", nullptr},
      {"user:", "user", ""},
      {":secret", "", "secret"},
      {"user:se:cr@et", "user", "se:cr@et"},    // the first ":" ends the user
      {"us%3Aer:p%40ss", "us%3Aer", "p%40ss"},  // still escaped
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    sdk::address::UserInfo u = sdk::address::splitUserInfo(c.in);
    EXPECT_EQ(u.user, c.user) << c.in;
    EXPECT_EQ(u.hasPassword, c.password != nullptr) << c.in;
    EXPECT_EQ(u.password, c.password ? c.password : "") << c.in;
  }
}

}  // namespace
