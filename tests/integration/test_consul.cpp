// The Consul agent client against a stand-in agent on loopback: the
// requests it makes, the answers it accepts, the environment it reads, and
// that the token never reaches an error text or the console; and the
// driver executable registering over TLS (which make test-windows points at
// the Windows build, whose curl goes through the built-in OpenSSL).

#include "sdk/consul/consul.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "sdk/config/config.h"
#include "support/certificates.h"
#include "support/e2e_rig.h"
#include "support/http_server.h"
#include "support/platform_sim.h"
#include "support/recording_app.h"

namespace {

using namespace std::chrono_literals;

// The environment is shared by the whole process, so each test starts by unsetting these. A
// variable that a new test sets belongs in this list, or it stays set for the tests after it.
const char* kConsulVars[] = {"CONSUL_HTTP_TOKEN",
                             "CONSUL_HTTP_TOKEN_FILE",
                             "CONSUL_HTTP_AUTH",
                             "CONSUL_HTTP_SSL",
                             "CONSUL_HTTP_SSL_VERIFY",
                             "CONSUL_CACERT",
                             "CONSUL_CAPATH",
                             "CONSUL_CLIENT_CERT",
                             "CONSUL_CLIENT_KEY",
                             "CONSUL_TLS_SERVER_NAME",
                             "CONSUL_NAMESPACE",
                             "HTTP_PROXY",
                             "http_proxy",
                             "SERVICE.HOST",
                             "SERVICE.PORT",
                             "SERVICE.TAG"};

// In order: service ID, service name, driver ID and driver name. The expected registration body
// shows them as ID, Name and the two driver tags.
const sdk::ServiceIdentity kId{"s1", "acq", "d1", "station"};

// Variables and configuration are process-wide, so the fixture clears them on both sides of a
// test. Tests set their own variables first and call client() afterwards, because the client takes
// its settings from the environment.
class ConsulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kConsulVars) ::unsetenv(v);
    // These values surface in the registration: "a,b" is split into two tags, and host and port
    // are joined into the check's TCP address, driver.local:8080.
    sdk::config::setForTesting(
        {{"service", {{"host", "driver.local"}, {"port", "8080"}, {"tag", "a,b"}}}});
  }
  void TearDown() override {
    for (const char* v : kConsulVars) ::unsetenv(v);
    sdk::config::setForTesting({});
  }

  // Makes a new client on each call, so it sees the variables as they are at that moment. EXPECT
  // is used because ASSERT only works in functions returning void.
  std::unique_ptr<sdk::ConsulClient> client(const std::string& host = "127.0.0.1") {
    auto r = sdk::ConsulClient::create(host, agent.port());
    EXPECT_FALSE(r.err) << r.err.text();
    return std::move(r.value);
  }

  // The agent's handler reads status and answer at each request, so a test may change them between
  // calls. Both are declared before the agent, so they exist before it starts and are destroyed
  // after it.
  int status = 200;
  std::string answer;
  sdtest::ConsoleCapture console;
  sdtest::HttpServer agent{[this](const sdtest::HttpRequest&) {
    return sdtest::HttpReply{status, {}, answer};
  }};
};

TEST_F(ConsulTest, RegisterThenDeregisterTheOldCheck) {
  ASSERT_FALSE(client()->registerService(kId));
  std::vector<sdtest::HttpRequest> reqs = agent.requests();
  // One registerService call makes two requests, and their order matters: the registration first,
  // then the removal of a check.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/v1/agent/service/register");
  // Compared as exact text, so key order, the explicit null and the closing newline all count.
  // Configured tags come before the two driver tags.
  EXPECT_EQ(reqs[0].body,
            R"({"ID":"s1","Name":"acq","Tags":["a","b","driver.id=d1","driver.name=station"],)"
            R"("Port":8080,"Address":"driver.local","Check":{"CheckID":"s1","Interval":"10s",)"
            R"("Timeout":"30s","TCP":"driver.local:8080","DeregisterCriticalServiceAfter":"1m5s"},)"
            R"("Checks":null,"Connect":{"Native":true}})"
            "\n");
  EXPECT_EQ(reqs[0].header("X-Consul-Token"), "");
  EXPECT_EQ(reqs[1].method, "PUT");
  // The check removed is "service:s1", while the one just registered has the ID "s1", so the
  // second request does not undo the first.
  EXPECT_EQ(reqs[1].target, "/v1/agent/check/deregister/service:s1");
  EXPECT_EQ(reqs[1].body, "");
}

TEST_F(ConsulTest, Deregister) {
  // The blank tests escaping in the path, where it must become %20; the underscore passes
  // unchanged.
  ASSERT_FALSE(client()->deregisterService("acq_x Y"));
  std::vector<sdtest::HttpRequest> reqs = agent.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/v1/agent/service/deregister/acq_x%20Y");
}

TEST_F(ConsulTest, OnlyStatus200Counts) {
  status = 500;
  answer = "agent down";
  sdk::Error e = client()->registerService(kId);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "Unexpected response code: 500 (agent down)");
  EXPECT_EQ(agent.requests().size(), 1u);  // no check deregistration after a failed register

  // 204 is a success in HTTP terms but still an error here. With no body, the parentheses in the
  // text stay empty.
  status = 204;
  answer = "";
  EXPECT_EQ(client()->deregisterService("s1").text(), "Unexpected response code: 204 ()");
}

// The handler is replaced so that the two steps get different answers: the registration succeeds
// and only the check removal fails.
TEST_F(ConsulTest, FailedCheckDeregistrationFailsTheRegistration) {
  agent.setHandler([](const sdtest::HttpRequest& r) {
    if (r.target.starts_with("/v1/agent/check/")) return sdtest::HttpReply{500, {}, "no check"};
    return sdtest::HttpReply{200, {}, ""};
  });
  EXPECT_EQ(client()->registerService(kId).text(), "Unexpected response code: 500 (no check)");
  // Two requests and no third: the client reports the error but does not take the registered
  // service back out.
  EXPECT_EQ(agent.requests().size(), 2u);
}

TEST_F(ConsulTest, TokenIsSentButNeverShown) {
  ::setenv("CONSUL_HTTP_TOKEN", "s3cr3t-token", 1);
  status = 403;
  // The agent echoes the token in its answer, so the client has to mask it in text it did not
  // write itself.
  answer = "ACL not found for s3cr3t-token";
  sdk::Error e = client()->registerService(kId);
  ASSERT_TRUE(e);
  EXPECT_EQ(agent.requests()[0].header("X-Consul-Token"), "s3cr3t-token");
  // Searches for a fragment rather than the whole token, so a partly masked one would fail too.
  EXPECT_EQ(e.text().find("s3cr3t"), std::string::npos) << e.text();
  EXPECT_EQ(e.text(), "Unexpected response code: 403 (ACL not found for xxxxx)");
  for (const std::string& line : console.lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
}

TEST_F(ConsulTest, TokenFileWinsWhenItHoldsOne) {
  // The process ID in the name keeps test runs at the same time from sharing the file.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("consul-token-" + std::to_string(::getpid()));
  // The unnamed stream closes at the end of this statement, so the content is on disk before the
  // client reads it. The blanks and the newline around the token must be trimmed.
  std::ofstream(file) << "  file-token\n";
  ::setenv("CONSUL_HTTP_TOKEN", "env-token", 1);
  ::setenv("CONSUL_HTTP_TOKEN_FILE", file.c_str(), 1);
  ASSERT_FALSE(client()->deregisterService("s1"));
  EXPECT_EQ(agent.requests()[0].header("X-Consul-Token"), "file-token");
  std::filesystem::remove(file);

  // Both variables are still set, but the file is gone. Creation must fail rather than fall back
  // to env-token.
  sdk::Result<std::unique_ptr<sdk::ConsulClient>> r =
      sdk::ConsulClient::create("127.0.0.1", agent.port());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(),
            "Error loading token file: open " + file.string() + ": no such file or directory");
}

TEST_F(ConsulTest, NamespaceAndBasicAuth) {
  ::setenv("CONSUL_NAMESPACE", "team a", 1);
  ::setenv("CONSUL_HTTP_AUTH", "user:pw", 1);
  ASSERT_FALSE(client()->deregisterService("s1"));
  sdtest::HttpRequest r = agent.requests()[0];
  // In the query a blank becomes "+", unlike in the path, where it becomes %20.
  EXPECT_EQ(r.target, "/v1/agent/service/deregister/s1?ns=team+a");
  // The value is the Base64 form of user:pw, as the Basic scheme requires.
  EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpwdw==");
}

TEST_F(ConsulTest, SchemePrefixes) {
  ASSERT_FALSE(client("http://127.0.0.1")->deregisterService("s1"));
  EXPECT_EQ(agent.requests().size(), 1u);

  for (const char* host : {"ftp://127.0.0.1", "unix://x"}) {
    // Creation itself refuses the scheme, so nothing needs to listen on this port.
    auto r = sdk::ConsulClient::create(host, 8500);
    ASSERT_TRUE(r.err) << host;
    // The expected scheme is the part before the first colon: "ftp" and "unix".
    EXPECT_EQ(r.err.text(), "Unknown protocol scheme: " +
                                std::string(host).substr(0, std::string(host).find(':')));
  }
}

TEST_F(ConsulTest, UnreachableAgentIsAnError) {
  // Creating a client does not contact the agent, so a port without a listener goes unnoticed
  // until the first call.
  auto r = sdk::ConsulClient::create("127.0.0.1", sdtest::freeLoopbackPort());
  ASSERT_FALSE(r.err);
  sdk::Error e = r.value->deregisterService("s1");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.text().starts_with("Unexpected response code")) << e.text();
}

TEST_F(ConsulTest, UnreadableTlsMaterialFailsCreation) {
  ::setenv("CONSUL_CACERT", "/nonexistent/ca.pem", 1);
  // The CA file is loaded during creation, even though CONSUL_HTTP_SSL is not set here.
  auto r = sdk::ConsulClient::create("127.0.0.1", 8500);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(),
            "Error loading CA File: open /nonexistent/ca.pem: no such file or directory");
}

TEST(ConsulWithSim, PlatformSimRecordsTheAgentCalls) {
  for (const char* v : kConsulVars) ::unsetenv(v);
  // Port 0 is replaced by a default: the check address below ends in 9000.
  sdk::config::setForTesting({{"service", {{"host", "10.1.2.3"}, {"port", "0"}, {"tag", ""}}}});
  ::setenv("CONSUL_HTTP_TOKEN", "tok", 1);
  sdtest::PlatformSim sim;
  auto c = sdk::ConsulClient::create("127.0.0.1", sim.port());
  ASSERT_FALSE(c.err);
  ASSERT_FALSE(c.value->registerService(kId));
  ASSERT_FALSE(c.value->deregisterService("s1"));
  nlohmann::json r = sim.registrations();
  ASSERT_EQ(r["registrations"].size(), 1u);
  EXPECT_EQ(r["registrations"][0]["token"], "tok");
  // The simulator stores the request body as a string, so it needs a second parse.
  nlohmann::json body = nlohmann::json::parse(r["registrations"][0]["body"].get<std::string>());
  EXPECT_EQ(body["Check"]["TCP"], "10.1.2.3:9000");
  EXPECT_EQ(body["Tags"][0], "traefik.enable=false");
  EXPECT_EQ(r["checkDeregistrations"][0]["id"], "service:s1");
  EXPECT_EQ(r["deregistrations"][0]["id"], "s1");
  ::unsetenv("CONSUL_HTTP_TOKEN");
  sdk::config::setForTesting({});
}

TEST(ConsulWithSim, ErrorStatusOption) {
  for (const char* v : kConsulVars) ::unsetenv(v);
  sdtest::PlatformSim sim({"--consul-check-status", "500"});
  auto c = sdk::ConsulClient::create("127.0.0.1", sim.port());
  ASSERT_FALSE(c.err);
  sdk::Error e = c.value->registerService(kId);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.text().starts_with("Unexpected response code: 500 (")) << e.text();
  // The registration was recorded before the check removal failed, so it is counted although the
  // call returned an error.
  EXPECT_EQ(sim.registrations()["registrations"].size(), 1u);
}

// The driver registers with the agent over https, its CA and name from the
// agent's own variables, files relative to its working folder; an agent it
// cannot trust ends the start (status 2) with the reason, before any
// registration (a CA file it cannot read, before any request).
TEST(ConsulTlsDriver, RegistrationOverHttps) {
  sdtest::Certificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  sdtest::E2eRig rig;
  // The driver opens CONSUL_CACERT relative to its working folder, so the files must lie under
  // tls/ there.
  certs.copyTo(rig.dir() / "tls");
  rig.addDefaultDevice();
  sdtest::PlatformSim& sim = rig.startPlatform(
      {"--tls-cert", certs.path("server.pem"), "--tls-key", certs.path("server.key")});
  ASSERT_GT(sim.tlsPort(), 0) << sim.process().transcript();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string lead;    // "" to register, else the start of the last message
    std::string reason;  // and part of its reason
  };
  // The lead also selects the failure path: this one means the connection was refused while
  // registering, the next that no client could be made.
  const std::string refused = "注册服务,";
  const std::string unusable = "consul客户端初始化,";
  // The outcomes rest on the server certificate being issued by ca1, not ca2, and being valid for
  // localhost but not for consul.example.org.
  const Case cases[] = {
      {"a good chain", {{"CONSUL_CACERT", "tls/ca1.pem"}}, "", ""},
      {"a good chain, verified by name",
       {{"CONSUL_CACERT", "tls/ca1.pem"}, {"CONSUL_TLS_SERVER_NAME", "localhost"}},
       "",
       ""},
      {"an unknown CA",
       {{"CONSUL_CACERT", "tls/ca2.pem"}},
       refused,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"a wrong name",
       {{"CONSUL_CACERT", "tls/ca1.pem"}, {"CONSUL_TLS_SERVER_NAME", "consul.example.org"}},
       refused,
       "consul.example.org"},
      {"a missing CA file",
       {{"CONSUL_CACERT", "tls/none.pem"}},
       unusable,
       "Error loading CA File: open tls/none.pem: "},
  };
  // All cases share one simulator, whose list keeps growing. The two good cases bring this to 2,
  // and the three failing ones must leave it there.
  std::size_t registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdtest::DriverSettings s;
    s.consulPort = sim.tlsPort();
    s.env = c.env;
    s.env["CONSUL_HTTP_SSL"] = "true";
    // Earlier cases have already published to this topic, so success is one message more than the
    // count taken before this start.
    const std::size_t points = rig.mqtt().on("data/u1").size();
    sdtest::Process& p = rig.startDriver(s);
    if (!c.lead.empty()) {
      ASSERT_EQ(p.waitExit(60s), 2) << p.transcript();
      // A refusal is a panic line on the output; a client that cannot be
      // made says so in the plain log on the error stream.
      const bool panic = c.lead == refused;
      const std::vector<std::string> lines =
          p.lines(panic ? sdtest::Stream::Out : sdtest::Stream::Err);
      ASSERT_FALSE(lines.empty()) << p.transcript();
      const std::string& last = lines.back();
      EXPECT_NE(last.find((panic ? "level=panic msg=\"" : " ") + c.lead), std::string::npos)
          << last;
      EXPECT_NE(last.find(c.reason), std::string::npos) << last;
      EXPECT_EQ(sim.registrations()["registrations"].size(), registered);
      continue;
    }
    // Data flows only after registration, so once a new point arrives the registration can be
    // counted without a further wait.
    ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", points + 1, 60s)) << rig.transcript();
    EXPECT_EQ(sim.registrations()["registrations"].size(), ++registered);
    // The driver must have ended before the next case starts its own.
    p.signal(SIGINT);
    EXPECT_EQ(p.waitExit(30s), 0) << p.transcript();
  }
}

}  // namespace
