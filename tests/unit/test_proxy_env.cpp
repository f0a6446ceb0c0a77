#include "sdk/net/proxy_env.h"

#include <gtest/gtest.h>

namespace {

TEST(UseProxy, NoProxyRules) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool proxied;
  };
  const Case cases[] = {
      {"", "gw.example", "80", true},
      {"", "localhost", "80", false},
      {"", "127.0.0.1", "80", false},
      {"", "127.9.9.9", "80", false},
      {"", "::1", "80", false},
      {"*", "gw.example", "80", false},
      {"gw.example", "gw.example", "80", false},
      {"gw.example", "a.gw.example", "80", false},
      {"gw.example", "xgw.example", "80", true},
      {".gw.example", "gw.example", "80", true},
      {".gw.example", "a.gw.example", "80", false},
      {"*.gw.example", "gw.example", "80", true},
      {"*.gw.example", "b.gw.example", "80", false},
      {"GW.Example", "gw.example", "80", false},
      {"other, gw.example ", "gw.example", "80", false},
      {"gw.example:8080", "gw.example", "8080", false},
      {"gw.example:8080", "gw.example", "80", true},
      {"10.0.0.0/8", "10.2.3.4", "80", false},
      {"10.0.0.0/8", "11.2.3.4", "80", true},
      {"10.0.0.0/8", "gw.example", "80", true},
      {"192.168.1.5", "192.168.1.5", "80", false},
      {"192.168.1.5:81", "192.168.1.5", "80", true},
      {"fd00::/8", "fd12::1", "80", false},
      {"[fd00::1]:80", "fd00::1", "80", false},
      {",,", "gw.example", "80", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sdk::proxy::useProxy(c.noProxy, c.host, c.port), c.proxied)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ChooseProxy, ParsesTheProxyAddress) {
  struct Case {
    const char* proxy;
    bool ok;
    const char* host;
    const char* port;
    const char* auth;
  };
  const Case cases[] = {
      {"http://proxy.local:3128", true, "proxy.local", "3128", ""},
      {"proxy.local:3128", true, "proxy.local", "3128", ""},
      {"http://proxy.local", true, "proxy.local", "80", ""},
      {"http://user:p%40ss@proxy.local:8080/", true, "proxy.local", "8080", "Basic dXNlcjpwQHNz"},
      {"http://[fd00::1]:3128", true, "fd00::1", "3128", ""},
      {"socks5://proxy.local:1080", false, "", "", ""},
      {"http://:3128", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto r = sdk::proxy::choose({c.proxy, ""}, "gw.example", "80");
    EXPECT_EQ(!r.err, c.ok) << c.proxy << ": " << r.err.text();
    if (!c.ok || r.err) continue;
    ASSERT_TRUE(r.value.has_value()) << c.proxy;
    EXPECT_EQ(r.value->host, c.host) << c.proxy;
    EXPECT_EQ(r.value->port, c.port) << c.proxy;
    EXPECT_EQ(r.value->authorization, c.auth) << c.proxy;
  }
}

TEST(ChooseProxy, NoneWithoutProxyOrWhenExempt) {
  EXPECT_FALSE(sdk::proxy::choose({"", ""}, "gw.example", "80").value.has_value());
  EXPECT_FALSE(sdk::proxy::choose({"proxy:1", "gw.example"}, "gw.example", "80").value.has_value());
  EXPECT_FALSE(sdk::proxy::choose({"proxy:1", ""}, "127.0.0.1", "80").value.has_value());
}

}  // namespace
