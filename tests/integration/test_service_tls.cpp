// TLS on the service port: answers reach a verifying HTTPS client whole,
// large ones too, and a peer that does not speak TLS, or does not speak at
// all, costs only its own connection.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "sdk/health/health_listener.h"
#include "sdk/health/http_answer.h"
#include "sdk/health/metrics_http.h"
#include "sdk/health/tls_stream.h"
#include "sdk/http/http.h"
#include "support/certificates.h"
#include "support/tcp_client.h"

namespace {

using namespace std::chrono_literals;

class ServiceTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    auto tls = sdk::health::TlsServer::create(certs_.path("server.pem"), certs_.path("server.key"));
    ASSERT_FALSE(tls.err) << tls.err.text();
    sdk::ServicePortAnswers answers;
    answers.unhealthy = [] { return std::string(); };
    answers.status = [](std::string_view) { return std::string(3 << 20, 's'); };
    answers.token = "tls-token-1234";
    sdk::HealthListener::Options o = sdk::servicePortOptions(std::move(answers));
    o.tls = std::move(tls.value);
    listener_ = sdk::HealthListener::start(0, std::move(o));
    ASSERT_NE(listener_, nullptr);
  }

  sdk::Result<sdk::http::Response> get(const std::string& path, bool token = true) {
    sdk::http::Request r;
    r.url = "https://127.0.0.1:" + std::to_string(listener_->port()) + path;
    r.caFile = certs_.path("ca1.pem");
    if (token) r.headers.emplace_back("Authorization: Bearer tls-token-1234");
    return client_.perform(r);
  }

  sdtest::Certificates certs_;
  std::unique_ptr<sdk::HealthListener> listener_;
  sdk::http::Client client_;
};

TEST_F(ServiceTls, AnswersGoThroughTls) {
  auto health = get("/healthz", false);
  ASSERT_FALSE(health.err) << health.err.text();
  EXPECT_EQ(health.value.status, 200);
  EXPECT_EQ(health.value.body, "ok\n");
  auto refused = get("/metrics", false);
  ASSERT_FALSE(refused.err) << refused.err.text();
  EXPECT_EQ(refused.value.status, 401);
  auto page = get("/");
  ASSERT_FALSE(page.err) << page.err.text();
  EXPECT_EQ(page.value.status, 200);
  EXPECT_NE(page.value.body.find("<title>station-driver status</title>"), std::string::npos);
  // Larger than a TLS record, the send slice and the socket's buffers.
  auto doc = get("/status.json");
  ASSERT_FALSE(doc.err) << doc.err.text();
  EXPECT_EQ(doc.value.status, 200);
  EXPECT_EQ(doc.value.body.size(), std::size_t{3} << 20);
}

TEST_F(ServiceTls, PlainAndSilentPeersCostOnlyThemselves) {
  // Plain HTTP on the TLS port gets no answer, only a close.
  sdk::os::Socket plain = sdtest::connectTo(listener_->port());
  ASSERT_NE(plain, sdk::os::kNoSocket);
  sdtest::sendText(plain, "GET /healthz HTTP/1.1\r\n\r\n");
  std::string answer = sdtest::readToEnd(plain);
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  sdk::os::closeSocket(plain);
  // A peer that never starts its handshake holds its place while others
  // are answered, and is cut off within the head's limit.
  sdk::os::Socket silent = sdtest::connectTo(listener_->port());
  ASSERT_NE(silent, sdk::os::kNoSocket);
  for (int i = 0; i < 3; ++i) {
    auto r = get("/healthz");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.status, 200);
  }
  EXPECT_EQ(sdtest::readToEnd(silent), "");  // closed well before the read's 10 s
  sdk::os::closeSocket(silent);
}

TEST(ServiceTlsSettings, MissingFilesAreNamed) {
  auto r = sdk::health::TlsServer::create("/nowhere/cert.pem", "/nowhere/key.pem");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().rfind("tls: certificate file /nowhere/cert.pem: ", 0), 0u) << r.err.text();
  auto none = sdk::health::TlsServer::create("", "");
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.text(), "tls: service.tls needs service.certFile and service.keyFile");
}

}  // namespace
