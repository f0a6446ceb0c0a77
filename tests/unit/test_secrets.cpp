// Passwords and tokens never reach a console line or an error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/console.h"
#include "sdk/core/secrets.h"

namespace {

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { sdk::secrets::clearForTesting(); }
  void TearDown() override { sdk::secrets::clearForTesting(); }
};

TEST_F(SecretsTest, UrlPasswordsAreMaskedWhereverTheyStand) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Put \"http://admin:secret@consul:8500/v1/agent/service/register\": refused",
       "Put \"http://admin:xxxxx@consul:8500/v1/agent/service/register\": refused"},
      {"amqp://guest:pw@rabbit:5672/ and https://u:p%40ss@gw/x?y#z",
       "amqp://guest:xxxxx@rabbit:5672/ and https://u:xxxxx@gw/x?y#z"},
      {"a raw @ in it: http://admin:p@ss@host/", "a raw @ in it: http://admin:xxxxx@host/"},
      {"no password: http://admin@host/ http://host:80/a@b",
       "no password: http://admin@host/ "
       "http://host:80/a@b"},
      {"socks5://u:pw@proxy:1080", "socks5://u:xxxxx@proxy:1080"},
      {"ends at ://", "ends at ://"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdk::secrets::mask(c.in), c.out) << c.in;
  }
}

TEST_F(SecretsTest, RegisteredSecretsAreMaskedAlsoDecoded) {
  sdk::secrets::add("0b1e5c1a-token");
  sdk::secrets::addFromAddress("http://admin:p%40ssw0rd@consul");
  sdk::secrets::addFromAddress("admin:hunter22@gw");  // no scheme
  sdk::secrets::add("abc");                           // too short to hunt for alone
  EXPECT_EQ(sdk::secrets::mask("ACL not found for 0b1e5c1a-token"), "ACL not found for xxxxx");
  EXPECT_EQ(sdk::secrets::mask("login p@ssw0rd / p%40ssw0rd"), "login xxxxx / xxxxx");
  EXPECT_EQ(sdk::secrets::mask("dial tcp admin:hunter22@gw:80: no such host"),
            "dial tcp admin:xxxxx@gw:80: no such host");
  EXPECT_EQ(sdk::secrets::mask("abc abcd"), "abc abcd");
  EXPECT_EQ(sdk::secrets::mask("http://u:abc@h/"), "http://u:xxxxx@h/");
}

std::vector<std::string>* gLines = nullptr;
void capture(void*, std::string_view line) {
  gLines->emplace_back(line);
}

// Every console line masks, whatever part of the message holds the secret.
TEST_F(SecretsTest, ConsoleLinesAreMasked) {
  std::vector<std::string> lines;
  gLines = &lines;
  sdk::console::setSinkForTesting(&capture, nullptr);
  sdk::secrets::add("tok-123456");
  sdk::console::error("注册服务,Put \"http://admin:secret@consul:8500/v1\": 403 tok-123456");
  sdk::console::setSinkForTesting(nullptr, nullptr);
  gLines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("tok-123456"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("http://admin:xxxxx@consul:8500/v1"), std::string::npos) << lines[0];
}

}  // namespace
