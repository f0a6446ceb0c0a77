#include "sdk/net/proxy_env.h"
#include "sdk/net/socks_proxy.h"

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
      // A bracketed IPv6 entry without a port exempts that address too.
      {"[fd00::1]", "fd00::1", "80", false},
      {"[fd00::1]", "fd00::2", "80", true},
      {"fd00::1", "fd00::1", "80", false},
      {"[fd00::1", "fd00::1", "80", true},
      {"[]:80", "gw.example", "80", true},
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
      {"HTTP://proxy.local:3128?x#y", true, "proxy.local", "3128", ""},
      {"http://fd00::1", true, "fd00::1", "80", ""},  // unbracketed: all of it the host
      {"http://u@s@er:pw@proxy.local", true, "proxy.local", "80", "Basic dUBzQGVyOnB3"},
      {"http://proxy.local:", false, "", "", ""},
      {"http://proxy.local:8o", false, "", "", ""},
      // Refused since the shared reader: a port out of range and a broken
      // bracket used to be taken, and failed only at the dial.
      {"http://proxy.local:65536", false, "", "", ""},
      {"http://[fd00::1", false, "", "", ""},
      {"http://[fd00::1]x", false, "", "", ""},
      {"http://[fd00::1]:80:81", false, "", "", ""},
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

TEST(ChooseProxy, RefusalTexts) {
  EXPECT_EQ(sdk::proxy::choose({"socks5://p:1080", ""}, "gw", "80").err.text(),
            "proxy: unknown scheme: socks5");
  EXPECT_EQ(sdk::proxy::choose({"HTTPS://p:1080", ""}, "gw", "80").err.text(),
            "proxy: unknown scheme: https");
  for (const char* bad : {"http://:3128", "http://p:x", "http://p:65536", "http://[::1"}) {
    EXPECT_EQ(sdk::proxy::choose({bad, ""}, "gw", "80").err.text(), "invalid proxy address") << bad;
  }
}

TEST(SocksProxy, ReadsTheUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"socks5://proxy.local", true, "proxy.local", 1080, "", ""},
      {"SOCKS5H://proxy.local:9050/", true, "proxy.local", 9050, "", ""},
      {"socks5://proxy.local:", true, "proxy.local", 1080, "", ""},
      {"socks5://[fd00::1]:1080", true, "fd00::1", 1080, "", ""},
      {"socks5://[fd00::1]", true, "fd00::1", 1080, "", ""},
      {"socks5://us%40er:p%3Ass:w@proxy.local:1", true, "proxy.local", 1, "us@er", "p:ss:w"},
      {"socks5://user@proxy.local", true, "proxy.local", 1080, "user", ""},
      {"socks5://proxy.local:0080", true, "proxy.local", 80, "", ""},
      {"socks5://proxy.local:1080?x", true, "proxy.local", 1080, "", ""},
      {"socks5://proxy.local:0", false, "", 0, "", ""},
      {"socks5://proxy.local:65536", false, "", 0, "", ""},
      {"socks5://proxy.local:-1", false, "", 0, "", ""},
      {"socks5://proxy.local:x", false, "", 0, "", ""},
      {"socks5://:1080", false, "", 0, "", ""},
      {"socks5://", false, "", 0, "", ""},
      {"socks5://[fd00::1", false, "", 0, "", ""},
      {"socks5://[fd00::1]x", false, "", 0, "", ""},
      {"socks5://fd00::1:1080", false, "", 0, "", ""},  // was host "fd00:" and port 1
      {"socks4://proxy.local", false, "", 0, "", ""},
      {"http://proxy.local", false, "", 0, "", ""},
      {"proxy.local:1080", false, "", 0, "", ""},
      {"", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<sdk::SocksProxy> p = sdk::parseSocksUrl(c.url);
    ASSERT_EQ(p.has_value(), c.ok) << c.url;
    if (!p) continue;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->user, c.user) << c.url;
    EXPECT_EQ(p->password, c.password) << c.url;
  }
}

TEST(ChooseProxy, NoneWithoutProxyOrWhenExempt) {
  EXPECT_FALSE(sdk::proxy::choose({"", ""}, "gw.example", "80").value.has_value());
  EXPECT_FALSE(sdk::proxy::choose({"proxy:1", "gw.example"}, "gw.example", "80").value.has_value());
  EXPECT_FALSE(sdk::proxy::choose({"proxy:1", ""}, "127.0.0.1", "80").value.has_value());
}

}  // namespace
