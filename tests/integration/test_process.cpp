// The station-driver executable as a whole: start-up failures and their
// exit statuses, the configuration fetch against a gateway of the test's own,
// registration, the health-check port and the orderly shutdown on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>

#include "sdk/os/tcp_connect.h"
#include "support/brokers.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/tcp_client.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace os = sdk::os;
using sdtest::contains;
using sdtest::HttpReply;
using sdtest::HttpRequest;
using sdtest::HttpServer;
using sdtest::Process;
using sdtest::Stream;

namespace {

// A temporary working directory, removed with everything in it.
class WorkDir {
 public:
  WorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "sd-process-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  void writeConfig(const std::string& ini, const std::string& name = "config.ini") const {
    fs::create_directories(path_ / "etc");
    std::ofstream(path_ / "etc" / name) << ini;
  }

 private:
  fs::path path_;
};

// The child sees only the configuration the test writes: section and key
// variables of the machine are dropped.
sdtest::ProcessOptions driverOptions(const WorkDir& dir) {
  sdtest::ProcessOptions o;
  sdtest::useDriver(o);
  o.workDir = dir.path();
  o.clearEnv = true;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["TZ"] = "UTC";
  return o;
}

// The platform's side: gateway and Consul agent on one loopback server.
struct Platform {
  explicit Platform(std::function<HttpReply(const HttpRequest&)> gateway)
      : server([gw = std::move(gateway)](const HttpRequest& r) {
          if (r.target.starts_with("/v1/agent/")) return HttpReply{200, {}, ""};
          if (r.target.starts_with("/driver/driver/")) return gw(r);
          return HttpReply{404, {}, "404 page not found\n"};
        }) {}

  std::vector<HttpRequest> matching(const std::string& prefix) const {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  bool waitFor(const std::string& prefix, std::size_t n, std::chrono::milliseconds bound) {
    return server.waitForRequests(
        n, bound, [&](const HttpRequest& r) { return r.target.starts_with(prefix); });
  }

  HttpServer server;
};

std::string fullConfig(const Platform& p, int mqttPort, int healthPort, const std::string& extra) {
  std::string port = std::to_string(p.server.port());
  return "[driver]\nid = d1\nname = station\n"
         "[service]\nname = acq\nhost = 127.0.0.1\nport = " +
         std::to_string(healthPort) +
         "\n"
         "[traefik]\nhost = 127.0.0.1\nport = " +
         port +
         "\n"
         "[consul]\nhost = 127.0.0.1\nport = " +
         port +
         "\n"
         "[mqtt]\nhost = 127.0.0.1\nport = " +
         std::to_string(mqttPort) + "\n" + "[log]\nlevel = DEBUG\n" + extra;
}

// The service id the driver registered under, from the register body.
std::string registeredId(const Platform& p) {
  auto regs = p.matching("/v1/agent/service/register");
  if (regs.empty()) return {};
  std::smatch m;
  static const std::regex idRe("\"ID\":\"([^\"]*)\"");
  return std::regex_search(regs[0].body, m, idRe) ? m[1].str() : std::string();
}

TEST(ProcessStart, NoEtcDirectoryEndsWithStatus1) {
  WorkDir dir;
  Process p(driverOptions(dir));
  ASSERT_EQ(p.waitExit(10s), 1) << p.transcript();
  p.waitForLine(
      Stream::Err, [](std::string_view) { return false; }, 5s);  // drain to EOF
  auto err = p.lines(Stream::Err);
  ASSERT_EQ(err.size(), 1u) << p.transcript();
  std::string shown = (dir.path() / "etc").string();
  if (sdtest::driverLaunched()) {
    // The Windows build under wine sees the folder on drive Z:, and the
    // text quotes it as Go does (backslashes doubled).
    std::string windows = "Z:";
    for (char c : shown) windows += c == '/' ? std::string("\\\\") : std::string(1, c);
    shown = windows;
  }
  const std::size_t stamp = std::string("2006/01/02 15:04:05 ").size();
  ASSERT_GT(err[0].size(), stamp) << err[0];
  EXPECT_TRUE(std::regex_match(err[0].substr(0, stamp),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << err[0];
  EXPECT_EQ(err[0].substr(stamp),
            "读取配置, Config File \"config\" Not Found in \"[" + shown + "]\"");
  EXPECT_TRUE(p.lines(Stream::Out).empty());
}

TEST(ProcessStart, MalformedIniEndsWithStatus1) {
  WorkDir dir;
  dir.writeConfig("[driver]\nid = d1\nthis line has no separator\n");
  Process p(driverOptions(dir));
  ASSERT_EQ(p.waitExit(10s), 1) << p.transcript();
  EXPECT_TRUE(p.waitForLine(Stream::Err, contains("读取配置, While parsing config: "), 5s))
      << p.transcript();
  EXPECT_FALSE(p.waitForLine(Stream::Err, contains("current version"), 1ms));
}

// Identity checks fail before anything is registered or connected.
TEST(ProcessStart, MissingIdentityPanicsWithStatus2) {
  struct Case {
    std::string ini;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[driver]\nid =\nname = station\n[service]\nname = acq\n", "驱动id或name不能为空"},
      {"[driver]\nid = d1\n[service]\nname = acq\n", "驱动id或name不能为空"},
      {"[driver]\n[service]\n", "驱动id或name不能为空"},
      {"[driver]\nid = d1\nname = station\n", "服务name不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Platform platform([](const HttpRequest&) { return HttpReply{200, {}, ""}; });
    WorkDir dir;
    std::string port = std::to_string(platform.server.port());
    dir.writeConfig(c.ini + "[consul]\nhost = 127.0.0.1\nport = " + port + "\n");
    Process p(driverOptions(dir));
    ASSERT_EQ(p.waitExit(10s), 2) << p.transcript();
    p.waitForLine(
        Stream::Out, [](std::string_view) { return false; }, 5s);
    auto out = p.lines(Stream::Out);
    ASSERT_FALSE(out.empty()) << p.transcript();
    EXPECT_NE(out.back().find("level=panic msg=\"" + c.want + "\""), std::string::npos)
        << out.back();
    EXPECT_EQ(out.size(), 1u) << p.transcript();
    EXPECT_TRUE(p.waitForLine(Stream::Err, contains("current version =  v1.0.3"), 5s))
        << p.transcript();
    EXPECT_TRUE(platform.server.requests().empty());
  }
}

// A signal that arrives before Start subscribes gets the default action:
// the process dies of it and no shutdown step runs.
TEST(ProcessStart, SignalDuringStartUpGetsDefaultAction) {
  if (sdtest::driverLaunched())
    GTEST_SKIP() << "Windows knows no end by a signal: a Ctrl+C that nothing takes ends the "
                    "process with STATUS_CONTROL_C_EXIT, which wine's loader reports as 0";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpServer agent([&](const HttpRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    return HttpReply{200, {}, ""};
  });
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& flag;
    ~Release() {
      std::lock_guard lock(mu);
      flag = true;
      cv.notify_all();
    }
  } releaseOnExit{mu, cv, release};

  WorkDir dir;
  dir.writeConfig(
      "[driver]\nid = d1\nname = station\n[service]\nid = s1\nname = acq\n"
      "[consul]\nhost = 127.0.0.1\nport = " +
      std::to_string(agent.port()) + "\n");
  Process p(driverOptions(dir));
  ASSERT_TRUE(agent.waitForRequests(1, 10s)) << p.transcript();
  p.signal(SIGINT);
  EXPECT_EQ(p.waitExit(10s), 128 + SIGINT) << p.transcript();
  EXPECT_EQ(agent.requests().size(), 1u);
}

class ProcessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<sdtest::MosquittoBroker>();
    healthPort = sdtest::freeLoopbackPort();
  }

  std::unique_ptr<Process> start(Platform& platform, const std::string& extra = "",
                                 const std::map<std::string, std::string>& env = {}) {
    dir.writeConfig(fullConfig(platform, broker->port(), healthPort, extra));
    sdtest::ProcessOptions o = driverOptions(dir);
    o.env.insert(env.begin(), env.end());
    return std::make_unique<Process>(o);
  }

  WorkDir dir;
  std::unique_ptr<sdtest::MosquittoBroker> broker;
  int healthPort = 0;
};

// Redirect first, then 404: both are failed fetches, retried 5 s apart;
// the redirect target is never asked for. SIGINT then shuts down in order.
TEST_F(ProcessRun, FetchRetriesThenInterruptShutsDown) {
  int calls = 0;
  Platform platform([&](const HttpRequest&) {
    if (++calls == 1) return HttpReply{302, {{"Location", "/driver/elsewhere"}}, ""};
    return HttpReply{404, {}, " not found\n"};
  });
  auto p = start(platform);

  ASSERT_TRUE(platform.waitFor("/driver/driver/", 2, 20s)) << p->transcript();
  std::string id = registeredId(platform);
  ASSERT_TRUE(std::regex_match(id, std::regex("acq_[0-9A-Za-z]{8}"))) << id;
  auto fetches = platform.matching("/driver/driver/");
  EXPECT_EQ(fetches[0].target, "/driver/driver/d1/" + id + "/config");
  EXPECT_EQ(fetches[0].method, "GET");
  EXPECT_GE(fetches[1].at - fetches[0].at, 4500ms);
  EXPECT_TRUE(platform.matching("/driver/elsewhere").empty());

  std::string url = "http://" + platform.server.address() + "/driver/driver/d1/" + id + "/config";
  EXPECT_TRUE(p->waitForLine(Stream::Out,
                             contains("level=warning msg=\"查询配置错误, Get \\\"" + url +
                                      "\\\": redirect not followed (302)\""),
                             5s))
      << p->transcript();
  EXPECT_TRUE(p->waitForLine(
      Stream::Out, contains("level=warning msg=\"查询配置错误, 请求状态:404,响应:not found\""), 5s))
      << p->transcript();

  // Registration, the check deregistration, and the MQTT client id.
  auto checks = platform.matching("/v1/agent/check/deregister/");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].target, "/v1/agent/check/deregister/service:" + id);
  EXPECT_TRUE(broker->waitForLog(" as " + id, 5s)) << broker->transcript();
  EXPECT_TRUE(sdtest::canConnect(healthPort));

  p->signal(SIGINT);
  ASSERT_EQ(p->waitExit(10s), 0) << p->transcript();
  EXPECT_TRUE(p->waitForLine(Stream::Out, contains("level=debug msg=\"关闭服务, interrupt\""), 5s))
      << p->transcript();
  auto dereg = platform.matching("/v1/agent/service/deregister/");
  ASSERT_EQ(dereg.size(), 1u);
  EXPECT_EQ(dereg[0].target, "/v1/agent/service/deregister/" + id);
  EXPECT_EQ(dereg[0].method, "PUT");
}

// Distributed: nothing is fetched at start; a terminate signal (sent twice)
// still runs the shutdown once and ends with status 0.
TEST_F(ProcessRun, DistributedWaitsForStartAndStopsOnTerminate) {
  if (sdtest::driverLaunched()) GTEST_SKIP() << sdtest::kLaunchedDriverSkip;
  Platform platform([](const HttpRequest&) { return HttpReply{200, {}, "[]"}; });
  auto p = start(platform, "[data]\ndistributed = node-a\n");
  // The command channel dials once Start has subscribed to the signals.
  ASSERT_TRUE(platform.waitFor("/driver/ws", 1, 15s)) << p->transcript();
  auto ws = platform.matching("/driver/ws");
  EXPECT_NE(ws[0].target.find("&distributed=node-a"), std::string::npos) << ws[0].target;

  p->signal(SIGTERM);
  p->signal(SIGTERM);
  ASSERT_EQ(p->waitExit(10s), 0) << p->transcript();
  EXPECT_TRUE(platform.matching("/driver/driver/").empty());
  p->waitForLine(
      Stream::Out, [](std::string_view) { return false; }, 5s);
  int closing = 0;
  for (const auto& l : p->lines(Stream::Out)) {
    closing += l.find("level=debug msg=\"关闭服务, terminated\"") != std::string::npos;
  }
  EXPECT_EQ(closing, 1) << p->transcript();
  EXPECT_EQ(platform.matching("/v1/agent/service/deregister/").size(), 1u);
}

// An empty configuration is refused by the driver: a panic, status 2, and
// no deregistration.
TEST_F(ProcessRun, DriverStartFailureEndsWithStatus2) {
  Platform platform([](const HttpRequest&) { return HttpReply{200, {}, ""}; });
  auto p = start(platform);
  ASSERT_EQ(p->waitExit(15s), 2) << p->transcript();
  EXPECT_TRUE(p->waitForLine(Stream::Out, contains("level=panic msg=\"驱动启动错误,"), 5s))
      << p->transcript();
  EXPECT_TRUE(platform.matching("/v1/agent/service/deregister/").empty());
}

// A broker that cannot be reached ends the start with status 2 after the
// registration, which stays (no deregistration is sent); the panic line
// never shows the broker password.
TEST_F(ProcessRun, BrokerFailureEndsWithStatus2AfterRegistering) {
  struct Case {
    std::string name;
    std::string extra;
    std::map<std::string, std::string> env;
    std::string secret;
  };
  std::string closed = std::to_string(sdtest::freeLoopbackPort());
  const std::vector<Case> cases = {
      {"mqtt refused", "", {{"MQTT.PORT", closed}}, ""},
      {"amqp refused",
       "[data]\naction = rabbit\n[rabbit]\nhost = 127.0.0.1\nport = " + closed +
           "\npassword = s3cr3t-pw\n",
       {},
       "s3cr3t-pw"},
      {"amqp over tls refused",
       "[data]\naction = rabbit\n[rabbit]\nhost = 127.0.0.1\nport = " + closed +
           "\npassword = s3cr3t-pw\ntls = on\n",
       {},
       "s3cr3t-pw"},
      {"amqp password with a blank",
       "[data]\naction = rabbit\n[rabbit]\nhost = 127.0.0.1\nport = " + closed + "\n",
       {{"RABBIT.PASSWORD", "pw with-blank"}},
       "with-blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform([](const HttpRequest&) { return HttpReply{404, {}, ""}; });
    auto p = start(platform, c.extra, c.env);
    ASSERT_EQ(p->waitExit(30s), 2) << p->transcript();
    p->waitForLine(
        Stream::Out, [](std::string_view) { return false; }, 5s);
    auto out = p->lines(Stream::Out);
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.back().find("level=panic msg="), std::string::npos) << out.back();
    if (!c.secret.empty()) {
      EXPECT_EQ(p->transcript().find(c.secret), std::string::npos) << p->transcript();
    }
    EXPECT_EQ(platform.matching("/v1/agent/service/register").size(), 1u);
    EXPECT_TRUE(platform.matching("/v1/agent/service/deregister/").empty());
    EXPECT_TRUE(platform.matching("/driver/").empty());
  }
}

// A port key that is no port ends the start with a panic line naming the
// key and the value given. service.port does so before anything is
// registered (after its rule that 0 means 9000), so the registry never holds
// a port the driver does not listen on; values past 32 bits included.
TEST_F(ProcessRun, PortKeysThatAreNoPortEndTheStartNamingKeyAndValue) {
  struct Case {
    std::string name;
    std::string extra;
    std::map<std::string, std::string> env;
    std::string panic;  // the message as the console line quotes it
    std::size_t registrations;
  };
  const std::vector<Case> cases = {
      {"service.port 70000",
       "",
       {{"SERVICE.PORT", "70000"}},
       "service.port = \\\"70000\\\" (from the environment variable SERVICE.PORT): not a port "
       "number (1 to 65535)",
       0},
      {"service.port -1",
       "",
       {{"SERVICE.PORT", "-1"}},
       "service.port = \\\"-1\\\" (from the environment variable SERVICE.PORT): not a port number",
       0},
      {"service.port past 32 bits",
       "",
       {{"SERVICE.PORT", "4294976296"}},  // 9000 + 2^32
       "service.port = \\\"4294976296\\\" (from the environment variable SERVICE.PORT): not a "
       "port number",
       0},
      {"consul.port abc",
       "",
       {{"CONSUL.PORT", "abc"}},
       "注册服务,consul.port = \\\"abc\\\" (from the environment variable CONSUL.PORT) reads as 0: "
       "not a port number (1 to 65535)",
       0},
      {"mqtt.port 18x83",
       "",
       {{"MQTT.PORT", "18x83"}},
       "mqtt.port = \\\"18x83\\\" (from the environment variable MQTT.PORT) reads as 0: not a port "
       "number (1 to 65535)",
       1},
      {"rabbit.port 0",
       "[data]\naction = rabbit\n[rabbit]\nport = 0\n",
       {},
       "rabbit.port = \\\"0\\\": not a port number (1 to 65535)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform([](const HttpRequest&) { return HttpReply{404, {}, ""}; });
    auto p = start(platform, c.extra, c.env);
    ASSERT_EQ(p->waitExit(30s), 2) << p->transcript();
    p->waitForLine(
        Stream::Out, [](std::string_view) { return false; }, 2s);
    auto out = p->lines(Stream::Out);
    ASSERT_FALSE(out.empty()) << p->transcript();
    EXPECT_NE(out.back().find("level=panic msg=\"" + c.panic), std::string::npos) << out.back();
    EXPECT_EQ(platform.matching("/v1/agent/service/register").size(), c.registrations);
    EXPECT_TRUE(platform.matching("/driver/").empty());
    EXPECT_FALSE(sdtest::canConnect(healthPort));
  }
}

// A password in the user-info of a configured address never reaches the
// console: not in the registration's panic line, not in the fetch's
// warnings.
TEST_F(ProcessRun, PasswordsOfConfiguredAddressesAreMasked) {
  Platform platform([](const HttpRequest&) { return HttpReply{404, {}, " nope\n"}; });
  std::string closed = std::to_string(sdtest::freeLoopbackPort());
  {
    SCOPED_TRACE("consul.host");
    auto p = start(platform, "",
                   {{"CONSUL.HOST", "http://admin:s3cr3t-pw@127.0.0.1"}, {"CONSUL.PORT", closed}});
    ASSERT_EQ(p->waitExit(30s), 2) << p->transcript();
    p->waitForLine(
        Stream::Out, [](std::string_view) { return false; }, 2s);
    EXPECT_EQ(p->transcript().find("s3cr3t-pw"), std::string::npos) << p->transcript();
    EXPECT_NE(
        p->transcript().find("level=panic msg=\"注册服务,Put \\\"http://admin:xxxxx@127.0.0.1:" +
                             closed + "/v1/agent/service/register\\\": "),
        std::string::npos)
        << p->transcript();
  }
  {
    SCOPED_TRACE("traefik.host");
    auto p = start(platform, "",
                   {{"TRAEFIK.HOST", "admin:p4ss-w0rd@127.0.0.1"}, {"TRAEFIK.PORT", closed}});
    EXPECT_TRUE(p->waitForLine(Stream::Out,
                               contains("查询配置错误, Get \\\"http://admin:xxxxx@127.0.0.1:" +
                                        closed + "/driver/driver/d1/"),
                               20s))
        << p->transcript();
    p->signal(SIGINT);
    ASSERT_EQ(p->waitExit(10s), 0) << p->transcript();
    EXPECT_EQ(p->transcript().find("p4ss-w0rd"), std::string::npos) << p->transcript();
  }
}

// Only the exact text "rabbit" selects AMQP: RABBIT leaves it alone.
TEST_F(ProcessRun, DataActionIsCaseSensitive) {
  Platform platform([](const HttpRequest&) { return HttpReply{404, {}, ""}; });
  std::string closed = std::to_string(sdtest::freeLoopbackPort());
  auto p = start(platform,
                 "[data]\naction = RABBIT\n[rabbit]\nhost = 127.0.0.1\nport = " + closed + "\n");
  ASSERT_TRUE(platform.waitFor("/driver/driver/", 1, 15s)) << p->transcript();
  p->signal(SIGINT);
  EXPECT_EQ(p->waitExit(10s), 0) << p->transcript();
}

// One request to the service port; the whole answer.
std::string askServicePort(int port, const std::string& target, const std::string& headers = "") {
  sdk::os::Socket s = sdtest::connectTo(port);
  if (s == sdk::os::kNoSocket) return "<no connection>";
  sdtest::sendText(s, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  std::string answer = sdtest::readToEnd(s);
  sdk::os::closeSocket(s);
  return answer;
}

// Secrets kept in files, one named relative to the working directory and
// one absolute: the token guards the service port, which listens on
// 127.0.0.1 only, and neither secret reaches a log line, not even inside a
// gateway's answer that echoes them.
TEST_F(ProcessRun, SecretsFromFilesGuardTheServicePortAndStayMasked) {
  const std::string token = "tok-from-file-1234";
  const std::string password = "mqtt-pw-from-file-5678";
  Platform platform([&](const HttpRequest&) {
    return HttpReply{404, {}, "echo " + token + " " + password + "\n"};
  });
  fs::create_directories(dir.path() / "secrets");
  std::ofstream(dir.path() / "secrets" / "token") << token << "\n";
  std::ofstream(dir.path() / "secrets" / "mqtt") << password << "\r\n";
  auto p = start(platform, "",
                 {{"SERVICE.TOKENFILE", "secrets/token"},
                  {"MQTT.PASSWORDFILE", (dir.path() / "secrets" / "mqtt").string()},
                  {"SERVICE.BIND", "127.0.0.1"}});
  ASSERT_TRUE(p->waitForLine(Stream::Out, contains("查询配置错误,"), 20s)) << p->transcript();
  EXPECT_TRUE(p->waitForLine(Stream::Out, contains("echo xxxxx xxxxx"), 1s)) << p->transcript();

  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    std::string target;
    std::string headers;
    std::string status;
  } cases[] = {
      {"/metrics", "", "HTTP/1.1 401 "},
      {"/status.json", "", "HTTP/1.1 401 "},
      {"/", "", "HTTP/1.1 401 "},
      {"/metrics", "Authorization: Bearer " + password + "\r\n", "HTTP/1.1 401 "},
      {"/metrics", bearer, "HTTP/1.1 200 "},
      {"/status.json", bearer, "HTTP/1.1 200 "},
      {"/", bearer, "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    std::string answer = askServicePort(healthPort, c.target, c.headers);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.target << " " << c.headers << answer;
  }
  // Open to the registry's check, healthy or not.
  std::string health = askServicePort(healthPort, "/healthz");
  EXPECT_EQ(health.rfind("HTTP/1.1 401", 0), std::string::npos) << health;
  EXPECT_EQ(health.rfind("HTTP/1.1 ", 0), 0u) << health;
  os::TcpDialed other = os::dialTcp("127.0.0.2", healthPort, std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(other.socket, os::kNoSocket) << "reachable on 127.0.0.2";
  if (other.socket != os::kNoSocket) os::closeSocket(other.socket);

  p->signal(SIGINT);
  ASSERT_EQ(p->waitExit(10s), 0) << p->transcript();
  EXPECT_EQ(p->transcript().find(token), std::string::npos) << p->transcript();
  EXPECT_EQ(p->transcript().find(password), std::string::npos) << p->transcript();
}

// A secret file that cannot be read, a listen address that is none or a
// service certificate that cannot be loaded ends the start before anything
// is registered, with a panic line that names the key.
TEST_F(ProcessRun, SecurityKeysThatCannotBeUsedEndTheStart) {
  fs::create_directories(dir.path() / "a-folder");
  struct Case {
    std::string key;
    std::string value;
    std::string panic;
  } cases[] = {
      {"MQTT.PASSWORDFILE", "missing/mqtt", "mqtt.passwordFile: open missing/mqtt: "},
      {"RABBIT.PASSWORDFILE", (dir.path() / "a-folder").string(),
       "rabbit.passwordFile: read " + (dir.path() / "a-folder").string() + ": not a regular file"},
      {"SERVICE.TOKENFILE", "nowhere", "service.tokenFile: open nowhere: "},
      {"SERVICE.BIND", "localhost",
       "service.bind = \\\"localhost\\\" (from the environment variable SERVICE.BIND): not an "
       "IP address"},
      {"SERVICE.TLS", "on",
       "service.tls: tls: service.tls needs service.certFile and "
       "service.keyFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Platform platform([](const HttpRequest&) { return HttpReply{404, {}, ""}; });
    auto p = start(platform, "", {{c.key, c.value}});
    ASSERT_EQ(p->waitExit(30s), 2) << p->transcript();
    p->waitForLine(
        Stream::Out, [](std::string_view) { return false; }, 2s);
    auto out = p->lines(Stream::Out);
    ASSERT_FALSE(out.empty()) << p->transcript();
    EXPECT_NE(out.back().find("level=panic msg=\"" + c.panic), std::string::npos) << out.back();
    EXPECT_TRUE(platform.matching("/v1/agent/service/register").empty());
  }
}

}  // namespace
