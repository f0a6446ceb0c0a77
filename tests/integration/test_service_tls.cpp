// TLS on the service port: answers reach a verifying HTTPS client whole,
// large ones too, and a peer that does not speak TLS, or does not speak at
// all, costs only its own connection; through the listener itself and
// through the driver executable (which make test-windows points at the
// Windows build).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sdk/health/health_listener.h"
#include "sdk/health/http_answer.h"
#include "sdk/health/metrics_http.h"
#include "sdk/health/tls_stream.h"
#include "sdk/http/http.h"
#include "support/certificates.h"
#include "support/e2e_rig.h"
#include "support/process.h"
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

// The driver with service.tls and the token from a file, both relative to
// its working folder: /healthz stays open for the registry's check, the
// rest asks for the token, and the token never shows in its output.
TEST(ServiceTlsDriver, TokenAndTls) {
  sdtest::Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  const std::string token = "svc-token-5d1e";
  sdtest::E2eRig rig;
  certs.copyTo(rig.dir() / "tls");
  std::ofstream(rig.dir() / "service-token") << token << "\n";
  rig.addDefaultDevice();
  rig.startPlatform();
  sdtest::DriverSettings s;
  s.env["SERVICE.TLS"] = "on";
  s.env["SERVICE.CERTFILE"] = "tls/server.pem";
  s.env["SERVICE.KEYFILE"] = "tls/server.key";
  s.env["SERVICE.TOKENFILE"] = "service-token";
  sdtest::Process& p = rig.startDriver(s);
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 1, 60s)) << rig.transcript();

  struct Ask {
    std::string path;
    std::string authorization;  // the header's value, or "" for none
    long status;
    std::string bodyHas;
  };
  const std::vector<Ask> asks = {
      {"/healthz", "", 200, "ok"},
      {"/status.json", "", 401, ""},
      {"/status.json", "Bearer not-" + token, 401, ""},
      {"/status.json", "Bearer " + token, 200, R"("serviceId":"svc-e2e")"},
      {"/metrics", "", 401, ""},
      {"/metrics", "Bearer " + token, 200, "# TYPE"},
  };
  sdk::http::Client client;
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.path + " " + a.authorization);
    sdk::http::Request r;
    r.url = "https://127.0.0.1:" + std::to_string(rig.healthPort()) + a.path;
    r.caFile = certs.path("ca1.pem");
    r.timeoutMs = 10000;
    if (!a.authorization.empty()) r.headers.push_back("Authorization: " + a.authorization);
    auto got = client.perform(r);
    ASSERT_FALSE(got.err) << got.err.text() << "\n" << p.transcript();
    EXPECT_EQ(got.value.status, a.status) << got.value.body;
    EXPECT_NE(got.value.body.find(a.bodyHas), std::string::npos) << got.value.body;
  }
  // Clear text on the TLS port gets no answer.
  sdk::http::Request plain;
  plain.url = "http://127.0.0.1:" + std::to_string(rig.healthPort()) + "/healthz";
  plain.timeoutMs = 10000;
  EXPECT_TRUE(client.perform(plain).err);

  p.signal(SIGINT);
  EXPECT_EQ(p.waitExit(30s), 0) << p.transcript();
  EXPECT_EQ(p.transcript().find(token), std::string::npos);
}

// A service certificate or key the driver cannot load ends the start
// (status 2) with a panic line naming the file.
TEST(ServiceTlsDriver, UnloadableCertificateOrKeyEndsTheStart) {
  sdtest::Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  sdtest::E2eRig rig;
  certs.copyTo(rig.dir() / "tls");
  rig.startPlatform();
  struct Bad {
    const char* name;
    std::string cert, key, want;
  };
  const std::vector<Bad> bad = {
      {"a missing key", "tls/server.pem", "tls/none.key", "tls: key file tls/none.key: "},
      {"a key of another certificate", "tls/server.pem", "tls/client.key",
       "tls: key file tls/client.key: "},
      {"a key for a certificate", "tls/server.key", "tls/server.key",
       "tls: certificate file tls/server.key: "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    sdtest::DriverSettings s;
    s.env["SERVICE.TLS"] = "on";
    s.env["SERVICE.CERTFILE"] = b.cert;
    s.env["SERVICE.KEYFILE"] = b.key;
    sdtest::Process& p = rig.startDriver(s);
    ASSERT_EQ(p.waitExit(60s), 2) << p.transcript();
    EXPECT_TRUE(p.waitForLine(
        sdtest::Stream::Out,
        [&](std::string_view l) {
          return l.find("level=panic") != std::string_view::npos &&
                 l.find(b.want) != std::string_view::npos;
        },
        5s))
        << p.transcript();
  }
}

}  // namespace
