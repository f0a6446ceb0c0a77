/*
 * Checks how an address to announce is chosen and how random strings are made. extract returns an
 * explicit host as given; for an empty or wildcard host it walks a list of addresses and takes the
 * first private IPv4 one. Most tests pass that list in, so their results do not depend on the
 * machine, and one uses the real interfaces and judges the answer with isPrivateIP.
 */
#include "sdk/net/tools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace {

using Addrs = sdk::Result<std::vector<std::string>>;

TEST(IsPrivateIP, Table) {
  struct Case {
    const char* ip;
    bool priv;
  };
  const Case cases[] = {
      {"10.0.0.1", true},         {"10.255.255.255", true},  {"172.16.0.1", true},
      {"172.31.255.255", true},   {"172.32.0.1", false},     {"172.15.255.255", false},
      {"192.168.0.1", true},      {"192.169.0.1", false},    {"100.64.0.0", true},
      {"100.100.1.1", true},      {"100.127.255.255", true}, {"100.128.0.1", false},
      {"127.0.0.1", false},       {"8.8.8.8", false},        {"::ffff:10.1.2.3", true},
      {"fe80::1", false},         {"fd00::1", false},        {"", false},
      {"not-an-ip", false},       {"10.0.0", false},         {"010.0.0.1", false},
      {"192.168.1.20/24", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sdk::isPrivateIP(c.ip), c.priv) << c.ip;
}

TEST(PrivateBlocks, InOrder) {
  EXPECT_EQ(sdk::privateBlocks(), (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12",
                                                            "192.168.0.0/16", "100.64.0.0/10"}));
}

TEST(Extract, FirstPrivateIPv4InInterfaceOrder) {
  Addrs list{{"127.0.0.1", "fe80::1", "192.168.1.20", "10.0.0.5"}, {}};
  for (const char* host : {"", "0.0.0.0", "[::]"}) {
    sdk::Result<std::string> r = sdk::extract(host, list);
    EXPECT_FALSE(r.err) << host;
    EXPECT_EQ(r.value, "192.168.1.20") << host;
  }
}

// "::" without brackets counts as explicit, unlike "[::]".
TEST(Extract, ExplicitHostIsReturnedUnchecked) {
  Addrs list{{"10.0.0.5"}, {}};
  for (const char* host : {"driver.example", "8.8.8.8", "::", "[::1]", "not an address"}) {
    sdk::Result<std::string> r = sdk::extract(host, list);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, host);
  }
}

TEST(Extract, NeverPicksIPv6OrPublicOrLoopback) {
  Addrs list{{"127.0.0.1", "::1", "fd00::1", "::ffff:10.0.0.1", "8.8.8.8", "", "203.0.113.9"}, {}};
  sdk::Result<std::string> r = sdk::extract("", list);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "No private IP address found, and explicit IP not provided");
}

TEST(Extract, InterfaceListErrorIsReported) {
  Addrs failed{{}, sdk::Error("netlink: permission denied")};
  sdk::Result<std::string> r = sdk::extract("0.0.0.0", failed);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Failed to get interface addresses! Err: netlink: permission denied");
}

// Either outcome passes, but a failure to list the interfaces does not.
TEST(Extract, RealInterfacesGiveAPrivateAddressOrTheError) {
  sdk::Result<std::string> r = sdk::extract("");
  if (r.err) {
    EXPECT_EQ(r.err.text(), "No private IP address found, and explicit IP not provided");
  } else {
    EXPECT_TRUE(sdk::isPrivateIP(r.value)) << r.value;
  }
}

TEST(GetRandomString, LengthAndAlphabet) {
  EXPECT_EQ(sdk::GetRandomString(0), "");
  EXPECT_EQ(sdk::GetRandomString(-3), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = sdk::GetRandomString(8);
    ASSERT_EQ(s.size(), 8u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  // Seeded from the nanosecond clock per call: repeats are practically impossible.
  EXPECT_GT(seen.size(), 15u);
}

// 26 lower-case and 26 upper-case letters plus 10 digits make 62; 5000 draws give each about 80
// chances.
TEST(GetRandomString, CoversTheAlphabet) {
  std::set<char> chars;
  for (char c : sdk::GetRandomString(5000)) chars.insert(c);
  EXPECT_EQ(chars.size(), 62u);
}

}  // namespace
