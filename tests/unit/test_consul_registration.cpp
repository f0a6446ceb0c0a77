/*
 * Pins the exact JSON text that registers a service with Consul and the rules that fill it in from
 * the settings and the interface list. The table compares whole bodies built by body(), so a
 * change in key order, spacing or the closing newline fails it. The other tests cover the loopback
 * fallback, the escaping and the default port.
 */
#include "sdk/consul/consul_registration.h"

#include <gtest/gtest.h>

namespace {

using sdk::consul::ServiceSettings;

const sdk::ServiceIdentity kId{"acq_Ab3dE6gH", "acq", "d1", "station"};
const sdk::Result<std::vector<std::string>> kInterfaces{
    {"127.0.0.1", "fe80::1", "192.168.1.20", "10.0.0.5"}, {}};

std::string body(const std::string& tags, std::int64_t port, const std::string& addr) {
  std::string p = std::to_string(port);
  return R"({"ID":"acq_Ab3dE6gH","Name":"acq","Tags":[)" + tags + R"(],"Port":)" + p +
         R"(,"Address":")" + addr + R"(","Check":{"CheckID":"acq_Ab3dE6gH","Interval":"10s",)" +
         R"("Timeout":"30s","TCP":")" + addr + ":" + p +
         R"(","DeregisterCriticalServiceAfter":"1m5s"},"Checks":null,"Connect":{"Native":true}})" +
         "\n";
}

const std::string kDriverTags = R"("driver.id=d1","driver.name=station")";

TEST(RegistrationBody, Table) {
  struct Case {
    ServiceSettings s;
    std::string want;
  };
  const Case cases[] = {
      {{"", 0, ""}, body(R"("traefik.enable=false",)" + kDriverTags, 9000, "192.168.1.20")},
      {{"0.0.0.0", 0, ""}, body(R"("traefik.enable=false",)" + kDriverTags, 9000, "192.168.1.20")},
      {{"[::]", 0, ""}, body(R"("traefik.enable=false",)" + kDriverTags, 9000, "192.168.1.20")},
      {{"driver.local", 8080, ""},
       body(R"("traefik.enable=false",)" + kDriverTags, 8080, "driver.local")},
      {{"", 8080, "a,b"}, body(R"("a","b",)" + kDriverTags, 8080, "192.168.1.20")},
      {{"", 0, "a,,b"}, body(R"("a","","b",)" + kDriverTags, 9000, "192.168.1.20")},
      {{"", 0, " a"}, body(R"(" a",)" + kDriverTags, 9000, "192.168.1.20")},
      {{"", 0, ","}, body(R"("","",)" + kDriverTags, 9000, "192.168.1.20")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sdk::consul::registrationBody(kId, c.s, kInterfaces), c.want)
        << "host=" << c.s.host << " port=" << c.s.port << " tag=" << c.s.tag;
  }
}

TEST(RegistrationBody, NoPrivateAddressRegistersLoopback) {
  sdk::Result<std::vector<std::string>> onlyPublic{{"127.0.0.1", "8.8.8.8", "2001:db8::1"}, {}};
  EXPECT_EQ(sdk::consul::registrationBody(kId, ServiceSettings{"", 0, ""}, onlyPublic),
            body(R"("traefik.enable=false",)" + kDriverTags, 9000, "127.0.0.1"));
  // A result carrying an error ends in the same loopback address as a list with no private entry.
  sdk::Result<std::vector<std::string>> failed{{}, sdk::Error("no interfaces")};
  EXPECT_EQ(sdk::consul::serviceAddress("", failed), "127.0.0.1");
}

TEST(RegistrationBody, TextsAreEscapedLikeTheHostWriter) {
  sdk::ServiceIdentity id{"s<1>", "n&\"q\"", "d\\1", "名字"};
  std::string got = sdk::consul::registrationBody(id, "h", 1, sdk::consul::serviceTags("<t>", id));
  EXPECT_NE(got.find(R"("ID":"s\u003c1\u003e")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("Name":"n\u0026\"q\"")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("Tags":["\u003ct\u003e","driver.id=d\\1","driver.name=名字"])"),
            std::string::npos)
      << got;
}

TEST(ServicePort, ZeroMeans9000) {
  EXPECT_EQ(sdk::consul::servicePort(0), 9000);
  EXPECT_EQ(sdk::consul::servicePort(8080), 8080);
}

}  // namespace
