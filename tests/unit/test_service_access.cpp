// Who may read the service port: the address it listens on and the bearer
// token it asks for.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sdk/core/text.h"
#include "sdk/health/health_listener.h"
#include "sdk/health/metrics_http.h"
#include "sdk/os/socket.h"
#include "sdk/os/tcp_connect.h"
#include "support/recording_app.h"

namespace {

namespace os = sdk::os;

constexpr const char* kToken = "s3cret-T0ken";

sdk::ServicePortAnswers guarded() {
  sdk::registerHostMetrics();
  sdk::ServicePortAnswers a;
  a.unhealthy = [] { return std::string(); };
  a.status = [](std::string_view) { return std::string("{}"); };
  a.token = kToken;
  return a;
}

std::string statusOf(const std::optional<std::string>& answer) {
  if (!answer) return "<none>";
  return answer->substr(0, answer->find("\r\n"));
}

TEST(ServiceToken, GuardsEverythingButTheHealthCheck) {
  const sdk::ServicePortAnswers answers = guarded();
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    std::string head;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"GET /status.json HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"GET /status.json?history=a HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", "HTTP/1.1 200 OK"},
      {"GET /status.json HTTP/1.1\r\n" + bearer + "\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.1\r\n" + bearer + "\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics HTTP/1.1\r\nauthorization:bearer   s3cret-T0ken  \r\n\r\n", "HTTP/1.1 200 OK"},
      // Wrong token, a prefix of it, one longer, another scheme, no token.
      {"GET /metrics HTTP/1.1\r\nAuthorization: Bearer s3cret-T0keN\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"GET /metrics HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"GET /metrics HTTP/1.1\r\nAuthorization: Bearer s3cret-T0ken1\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"GET /metrics HTTP/1.1\r\nAuthorization: Basic czNjcmV0LVQwa2Vu\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"GET /metrics HTTP/1.1\r\nAuthorization: Bearer\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"GET /metrics HTTP/1.1\r\nX-Authorization: Bearer s3cret-T0ken\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      // Unknown paths say nothing more with a token than without.
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> answer = sdk::answerServiceRequest(c.head, answers);
    EXPECT_EQ(statusOf(answer), c.status) << c.head;
    if (answer && answer->starts_with("HTTP/1.1 401")) {
      EXPECT_NE(answer->find("\r\nWWW-Authenticate: Bearer"), std::string::npos) << c.head;
      EXPECT_EQ(answer->find("station_driver_"), std::string::npos) << "metrics leaked";
    }
  }
}

// The page itself holds no data; it comes with the 401 so that a browser,
// which cannot send the token with the page, gets the script that asks for
// it. The document stays behind the token.
TEST(ServiceToken, RefusedPageIsTheScriptThatAsksForTheToken) {
  std::optional<std::string> page = sdk::answerServiceRequest("GET / HTTP/1.1\r\n\r\n", guarded());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(statusOf(page), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(page->find("Content-Security-Policy:"), std::string::npos);
  EXPECT_NE(page->find("Authorization"), std::string::npos);
  EXPECT_NE(page->find("sessionStorage"), std::string::npos);
}

TEST(ServiceToken, WithoutATokenNothingIsAsked) {
  sdk::ServicePortAnswers open = guarded();
  open.token.clear();
  for (const char* head : {"GET / HTTP/1.1\r\n\r\n", "GET /status.json HTTP/1.1\r\n\r\n",
                           "GET /metrics HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(statusOf(sdk::answerServiceRequest(head, open)), "HTTP/1.1 200 OK") << head;
  }
}

TEST(ServiceToken, SecretsCompareWhole) {
  struct Case {
    const char* given;
    const char* secret;
    bool equal;
  } cases[] = {
      {"abc", "abc", true}, {"", "", true},         {"abd", "abc", false},
      {"ab", "abc", false}, {"abcd", "abc", false}, {"", "abc", false},
      {"abc", "", false},   {"ABC", "abc", false},  {"abcabc", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sdk::text::equalSecret(c.given, c.secret), c.equal) << c.given << " vs " << c.secret;
  }
}

bool reachable(const char* host, int port) {
  os::TcpDialed d =
      os::dialTcp(host, port, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (d.socket == os::kNoSocket) return false;
  os::closeSocket(d.socket);
  return true;
}

// 127.0.0.2 is as local as 127.0.0.1 (the whole of 127/8 is the loopback)
// but not the address listened on.
TEST(ServiceBind, ListensOnTheGivenAddressOnly) {
  sdk::HealthListener::Options o;
  o.bind = "127.0.0.1";
  auto l = sdk::HealthListener::start(0, std::move(o));
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(reachable("127.0.0.1", l->port()));
  EXPECT_FALSE(reachable("127.0.0.2", l->port()));
  EXPECT_FALSE(reachable("::1", l->port()));

  auto all = sdk::HealthListener::start(0);
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(reachable("127.0.0.1", all->port()));
  EXPECT_TRUE(reachable("127.0.0.2", all->port()));
}

TEST(ServiceBind, NotAnAddressLogsAndGivesNothing) {
  sdtest::ConsoleCapture console;
  sdk::HealthListener::Options o;
  o.bind = "localhost";
  EXPECT_EQ(sdk::HealthListener::start(0, std::move(o)), nullptr);
  std::vector<std::string> lines = console.matching("健康检查监听错误,");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("listen tcp localhost:0: not an IP address"), std::string::npos)
      << lines[0];
}

}  // namespace
