// The HTTP client and the gateway fetch, against a server of the test's own
// on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "sdk/host/host.h"
#include "sdk/http/http.h"
#include "sdk/os/socket.h"
#include "sdk/os/tcp_listener.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/ports.h"

using namespace std::chrono_literals;
using sdtest::HttpReply;
using sdtest::HttpRequest;
using sdtest::HttpServer;

namespace {

// Proxy variables of the machine must not steer these requests.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      sdtest::unsetEnv(v);
    }
  }
  void TearDown() override { SetUp(); }

  sdk::Result<sdk::http::Response> get(const std::string& url) {
    sdk::http::Request req;
    req.url = url;
    return client.perform(req);
  }

  sdk::http::Client client;
};

TEST_F(HttpTest, ReturnsStatusAndWholeBody) {
  std::string big(200000, 'x');
  HttpServer srv([&](const HttpRequest& r) {
    return HttpReply{r.target == "/big" ? 200 : 404, {}, r.target == "/big" ? big : " nope\n"};
  });
  auto ok = get(srv.url("/big"));
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value.status, 200);
  EXPECT_EQ(ok.value.body, big);

  auto missing = get(srv.url("/missing"));
  ASSERT_FALSE(missing.err) << missing.err.text();
  EXPECT_EQ(missing.value.status, 404);
  EXPECT_EQ(missing.value.body, " nope\n");

  // A plain GET carries no body and no headers beyond the client's own.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("Content-Type"), "");
  EXPECT_NE(reqs[0].header("User-Agent"), "");
  // Idle connections are kept for reuse.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

TEST_F(HttpTest, RedirectIsARequestErrorAndNotFollowed) {
  struct Case {
    int status;
    bool withLocation;
    bool isError;
  };
  for (const Case& c :
       {Case{301, true, true}, Case{302, true, true}, Case{303, true, true}, Case{307, true, true},
        Case{308, true, true}, Case{302, false, false}, Case{304, true, false}}) {
    SCOPED_TRACE(std::to_string(c.status) + (c.withLocation ? " with Location" : ""));
    HttpServer srv([&](const HttpRequest& r) {
      HttpReply reply{c.status, {}, ""};
      if (c.withLocation) reply.headers.emplace_back("Location", "/elsewhere");
      return r.target == "/elsewhere" ? HttpReply{200, {}, "moved"} : reply;
    });
    std::string url = srv.url("/cfg");
    auto r = get(url);
    if (c.isError) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.text(),
                "Get \"" + url + "\": redirect not followed (" + std::to_string(c.status) + ")");
    } else {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value.status, c.status);
    }
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].target, "/cfg");
  }
}

TEST_F(HttpTest, CookiesSetByTheServerAreSentBack) {
  HttpServer srv([](const HttpRequest& r) {
    HttpReply reply{200, {}, r.header("Cookie")};
    if (r.target == "/login") reply.headers.emplace_back("Set-Cookie", "sid=abc123; Path=/");
    return reply;
  });
  auto before = get(srv.url("/a"));
  ASSERT_FALSE(before.err);
  EXPECT_EQ(before.value.body, "");
  ASSERT_FALSE(get(srv.url("/login")).err);
  auto after = get(srv.url("/b"));
  ASSERT_FALSE(after.err);
  EXPECT_EQ(after.value.body, "sid=abc123");
}

TEST_F(HttpTest, PutSendsItsBodyAsIs) {
  HttpServer srv([](const HttpRequest&) { return HttpReply{200, {}, ""}; });
  sdk::http::Request withBody;
  withBody.method = "PUT";
  withBody.url = srv.url("/v1/agent/service/register");
  withBody.body = "{\"ID\":\"s1\"}\n";
  withBody.hasBody = true;
  withBody.headers = {"X-Consul-Token: t0k"};
  ASSERT_FALSE(client.perform(withBody).err);

  sdk::http::Request empty;
  empty.method = "PUT";
  empty.url = srv.url("/v1/agent/service/deregister/s1");
  ASSERT_FALSE(client.perform(empty).err);

  // Nothing of the requests before carries over to a plain GET.
  sdk::http::Request plain;
  plain.url = srv.url("/after");
  ASSERT_FALSE(client.perform(plain).err);

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[2].header("X-Consul-Token"), "");
  EXPECT_EQ(reqs[2].header("Content-Length"), "");
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, "{\"ID\":\"s1\"}\n");
  EXPECT_EQ(reqs[0].header("X-Consul-Token"), "t0k");
  EXPECT_EQ(reqs[0].header("Content-Type"), "");
  EXPECT_EQ(reqs[0].header("Expect"), "");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].body, "");
}

TEST_F(HttpTest, BasicAuthIsSent) {
  HttpServer srv([](const HttpRequest& r) {
    return HttpReply{200, {}, r.header("Authorization")};
  });
  sdk::http::Request req;
  req.url = srv.url("/x");
  req.basicAuth = "user:pass";
  auto r = client.perform(req);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.body, "Basic dXNlcjpwYXNz");
  auto without = get(srv.url("/y"));
  ASSERT_FALSE(without.err);
  EXPECT_EQ(without.value.body, "");
}

namespace os = sdk::os;

// A listener on a free port whose first connection `serve` handles on a
// thread of its own; the connection is closed after. Nothing waits longer
// than 10 s for a client.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(os::Socket)> serve) {
    os::Listening l = os::listenAll(0);
    EXPECT_NE(l.socket, os::kNoSocket);
    listen_ = l.socket;
    port_ = os::boundPort(listen_);
    th_ = std::thread([this, serve = std::move(serve)] {
      os::PollEntry p{listen_, os::kReadable, 0};
      if (os::poll(&p, 1, 10000) <= 0) return;
      int err = 0;
      os::Socket c = os::acceptConnection(listen_, err);
      if (c == os::kNoSocket) return;
      serve(c);
      os::closeSocket(c);
    });
  }
  ~OneConnectionServer() {
    th_.join();
    os::closeSocket(listen_);
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  os::Socket listen_ = os::kNoSocket;
  int port_ = 0;
  std::thread th_;
};

// Reads until the end of a request head (or the client goes away).
void readHead(os::Socket c) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    os::PollEntry p{c, os::kReadable, 0};
    if (os::poll(&p, 1, 10000) <= 0) return;
    long n = os::recvSome(c, buf, sizeof buf);
    if (n < 0 && os::wouldBlock(os::lastError())) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends all of `data`; false once the client is gone.
bool sendAll(os::Socket c, std::string_view data) {
  while (!data.empty()) {
    long n = os::sendSome(c, data.data(), data.size());
    if (n < 0 && os::wouldBlock(os::lastError())) {
      os::PollEntry p{c, os::kWritable, 0};
      if (os::poll(&p, 1, 10000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Answers one request with `head` and `body`, then closes: a body with no
// Content-Length runs until the close, which the shared test server cannot do.
class RawOnceServer {
 public:
  RawOnceServer(std::string head, std::string body)
      : server_([reply = std::move(head) + body](os::Socket c) {
          readHead(c);
          // The client stops reading at its cap, so the send may fail: fine.
          sendAll(c, reply);
        }) {}
  std::string url() const { return server_.url(); }

 private:
  OneConnectionServer server_;
};

TEST_F(HttpTest, AnswerBodyOverTheCapFailsTheRequest) {
  constexpr std::size_t kCap = 64 * 1024;
  std::string big(kCap * 4, 'x');
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                              "\r\nConnection: close\r\n\r\n"},
      {"read until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawOnceServer srv(c.head, big);
    sdk::http::Request req;
    req.url = srv.url();
    req.maxBodyBytes = kCap;
    auto r = client.perform(req);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find("answer body larger than 65536 bytes"), std::string::npos)
        << r.err.text();
    EXPECT_TRUE(r.value.body.empty());
  }
  // A body exactly at the cap is whole.
  RawOnceServer exact("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(kCap, 'y'));
  sdk::http::Request req;
  req.url = exact.url();
  req.maxBodyBytes = kCap;
  auto ok = client.perform(req);
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value.body.size(), kCap);
}

// libcurl says "Out of memory" when one header line passes its limit; the
// error says what happened. A long header under the limit still passes.
TEST_F(HttpTest, OversizedAnswerHeaderIsNamedAsSuch) {
  RawOnceServer big("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'a') +
                        "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
                    "ok");
  auto r = get(big.url());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(),
            "Get \"" + big.url() + "\": answer header too large (a header line over 102400 bytes)");

  RawOnceServer fine("HTTP/1.1 200 OK\r\nX-Long: " + std::string(50000, 'a') +
                         "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
                     "ok");
  auto ok = get(fine.url());
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value.body, "ok");
}

// The password of a URL's user-info never reaches the error text.
TEST_F(HttpTest, ErrorTextsMaskTheUrlPassword) {
  int port = sdtest::freeLoopbackPort();
  auto r = get("http://admin:s3cr3t-pw@127.0.0.1:" + std::to_string(port) + "/v1/x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().find("s3cr3t-pw"), std::string::npos) << r.err.text();
  EXPECT_EQ(r.err.text().rfind(
                "Get \"http://admin:xxxxx@127.0.0.1:" + std::to_string(port) + "/v1/x\": ", 0),
            0u)
      << r.err.text();
}

// Accepts one connection, reads the request head, then answers a status
// line and a long body one byte at a time, `gap` apart, until the client
// goes away. A gap of an hour sends nothing at all.
class TrickleServer {
 public:
  explicit TrickleServer(std::chrono::milliseconds gap)
      : server_([gap](os::Socket c) {
          readHead(c);
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
          answer.append(100000, 'x');
          for (char ch : answer) {
            // Waits out the gap, or less when the client goes away first.
            os::PollEntry p{c, os::kReadable, 0};
            if (os::poll(&p, 1, static_cast<int>(gap.count())) != 0) break;
            if (os::sendSome(c, &ch, 1) != 1) break;
          }
        }) {}
  std::string url() const { return server_.url(); }

 private:
  OneConnectionServer server_;
};

// A peer that accepts and never answers, or answers a byte at a time,
// fails the request within its limits instead of holding the caller.
TEST_F(HttpTest, SilentOrTricklingPeersHitTheRequestLimits) {
  EXPECT_EQ(sdk::http::Request{}.timeoutMs, 30000);
  EXPECT_EQ(sdk::http::Request{}.stallSec, 10);
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    long timeoutMs;
    long stallSec;
    const char* why;
  };
  for (const Case& c : {Case{"silent", std::chrono::hours(1), 10000, 1, "Operation too slow"},
                        Case{"trickling", 100ms, 1500, 10, "Operation timed out after 1"}}) {
    SCOPED_TRACE(c.name);
    TrickleServer srv(c.gap);
    sdk::http::Request req;
    req.url = srv.url();
    req.timeoutMs = c.timeoutMs;
    req.stallSec = c.stallSec;
    auto began = std::chrono::steady_clock::now();
    auto r = client.perform(req);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text().find(c.why), std::string::npos) << r.err.text();
    EXPECT_LT(took, 5s);
  }
}

TEST_F(HttpTest, TransportFailureNamesMethodAndUrl) {
  int port = sdtest::freeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/driver/x";
  auto r = get(url);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().rfind("Get \"" + url + "\": ", 0), 0u) << r.err.text();

  auto bad = get("not a url");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.text(), "Get \"not a url\": invalid URL");
}

TEST_F(HttpTest, ProxyFromEitherCaseOfTheVariable) {
  HttpServer proxy([](const HttpRequest& r) { return HttpReply{200, {}, r.target}; });
  // Exemptions for other hosts or another port leave this request proxied.
  struct Case {
    const char* var;
    const char* noProxy;
  };
  for (const Case& c : {Case{"HTTP_PROXY", ""}, Case{"http_proxy", ""},
                        Case{"HTTP_PROXY", "other.invalid,10.0.0.0/8"},
                        Case{"http_proxy", "gateway.invalid:9999"}}) {
    SCOPED_TRACE(std::string(c.var) + " NO_PROXY=" + c.noProxy);
    sdtest::setEnv(c.var, proxy.url(""));
    sdtest::setEnv("NO_PROXY", c.noProxy);
    // The name is never resolved: the proxy receives the absolute URL.
    auto r = get("http://gateway.invalid:8080/driver/driver/d1/s1/config");
    sdtest::unsetEnv(c.var);
    sdtest::unsetEnv("NO_PROXY");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.body, "http://gateway.invalid:8080/driver/driver/d1/s1/config");
  }
}

TEST_F(HttpTest, LoopbackIsNeverProxied) {
  HttpServer proxy([](const HttpRequest&) { return HttpReply{200, {}, "proxy"}; });
  HttpServer origin([](const HttpRequest&) { return HttpReply{200, {}, "origin"}; });
  sdtest::setEnv("HTTP_PROXY", proxy.url(""));
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    auto r = get("http://" + host + ":" + std::to_string(origin.port()) + "/x");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.body, "origin") << host;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// ---- the gateway fetch -----------------------------------------------------

class GetConfigTest : public HttpTest {
 protected:
  sdk::Result<std::string> fetch(const HttpServer& gw) {
    sdk::Host host;
    host.traefikAddress = gw.address();
    host.driverId = "d1";
    host.serviceId = "s1";
    return host.getConfig();
  }
};

TEST_F(GetConfigTest, FetchesFromTheDriverPath) {
  HttpServer gw([](const HttpRequest&) { return HttpReply{200, {}, "[{\"id\":\"m1\"}]"}; });
  auto r = fetch(gw);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "[{\"id\":\"m1\"}]");
  ASSERT_EQ(gw.requests().size(), 1u);
  EXPECT_EQ(gw.requests()[0].method, "GET");
  EXPECT_EQ(gw.requests()[0].target, "/driver/driver/d1/s1/config");
}

TEST_F(GetConfigTest, StatusOtherThan200IsAnErrorWithTheTrimmedBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  for (const Case& c :
       {Case{404, " not found\n", "请求状态:404,响应:not found"},
        Case{500, "", "请求状态:500,响应:"}, Case{204, "\t\r\n", "请求状态:204,响应:"},
        Case{400, "\xC2\xA0 bad \xE3\x80\x80", "请求状态:400,响应:bad"}}) {
    SCOPED_TRACE(c.status);
    HttpServer gw([&](const HttpRequest&) { return HttpReply{c.status, {}, c.body}; });
    auto r = fetch(gw);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.want);
  }
}

TEST_F(GetConfigTest, EmptyBodyWith200IsAnEmptyConfiguration) {
  HttpServer gw([](const HttpRequest&) { return HttpReply{200, {}, ""}; });
  auto r = fetch(gw);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "");
}

TEST_F(GetConfigTest, RedirectFailsTheFetch) {
  HttpServer gw([](const HttpRequest&) {
    return HttpReply{302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, ""};
  });
  auto r = fetch(gw);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Get \"http://" + gw.address() +
                              "/driver/driver/d1/s1/config\": redirect not followed (302)");
}

// A traefik.port that is no port fails every fetch with the text naming
// it, without a request.
TEST_F(GetConfigTest, PortThatIsNoPortFailsWithoutARequest) {
  HttpServer gw([](const HttpRequest&) { return HttpReply{200, {}, "[]"}; });
  sdk::Host host;
  host.traefikAddress = gw.address();
  host.traefikPortError = "traefik.port = \"abc\" reads as 0: not a port number (1 to 65535)";
  auto r = host.getConfig();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), host.traefikPortError);
  EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
