// What the command channel's dial refuses before it dials: the URL.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sdk/command/ws_connection.h"

namespace {

constexpr std::chrono::milliseconds kLimit{2000};

TEST(WsUrl, RefusedBeforeAnyDial) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://gw:80/", "malformed ws or wss URL"},
      {"WS://gw:80/", "malformed ws or wss URL"},
      {"ws://gw:/", "malformed ws or wss URL"},  // empty port
      {"ws://[::1]:/", "malformed ws or wss URL"},
      {"ws://gw\t:80/", "net/url: invalid control character in URL"},
      {"ws://gw:80/\x7f", "net/url: invalid control character in URL"},
      // Refused since the shared reader; each used to be dialed as some
      // other host or port.
      {"ws://gw:65536/", "malformed ws or wss URL"},
      {"ws://gw:http/", "malformed ws or wss URL"},
      {"ws://::1/", "malformed ws or wss URL"},
      {"ws://[::1/", "malformed ws or wss URL"},
      {"ws://[::1]x/", "malformed ws or wss URL"},
      {"ws://[::1]:80:81/", "malformed ws or wss URL"},
  };
  for (const auto& c : cases) {
    sdk::ws::Connection conn;
    EXPECT_EQ(conn.dial(c.url, kLimit).text(), c.error) << c.url;
  }
}

// A URL read well gets as far as the dial: a closed port on this machine
// (the local machine is never reached through a proxy).
TEST(WsUrl, ReadUrlsReachTheDial) {
  for (const char* url : {"ws://127.0.0.1:1/driver/ws?id=1", "ws://u:p@127.0.0.1:1",
                          "ws://127.0.0.1:0001#frag", "ws://[127.0.0.1]:1/"}) {
    sdk::ws::Connection conn;
    const std::string error = conn.dial(url, kLimit).text();
    EXPECT_TRUE(error.starts_with("dial tcp 127.0.0.1:")) << url << ": " << error;
  }
}

}  // namespace
