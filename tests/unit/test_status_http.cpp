// The status page and /status.json on the service port: what each path
// answers with the page on and off, and that the listener's bounds (head
// size, deadline, connection cap) hold for the new paths as for the others.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sdk/health/health_listener.h"
#include "sdk/health/metrics_http.h"
#include "sdk/health/status_page.h"
#include "sdk/os/socket.h"
#include "sdk/os/tcp_connect.h"
#include "support/tcp_client.h"

namespace {

const std::string kStatus = R"({"devices":[]})";

sdk::ServicePortAnswers answers(bool pageOn) {
  sdk::ServicePortAnswers a;
  a.unhealthy = [] { return std::string(); };
  if (pageOn) a.status = [](std::string_view) { return kStatus; };
  return a;
}

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string headerBlock(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 4);
}

TEST(StatusHttp, PathsWithThePageOnAndOff) {
  struct Case {
    const char* request;
    bool pageOn;
    const char* wantStatus;
    const char* wantType;  // nullptr: not checked
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
      {"GET /?x=1 HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
      {"GET /status.json HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", "application/json"},
      {"GET /metrics HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", nullptr},
      {"GET /healthz HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", nullptr},
      {"GET /index.html HTTP/1.1\r\n\r\n", true, "HTTP/1.1 404 Not Found", "text/plain"},
      {"GET /status.json/x HTTP/1.1\r\n\r\n", true, "HTTP/1.1 404 Not Found", "text/plain"},
      {"POST /status.json HTTP/1.1\r\n\r\n", true, "HTTP/1.1 405 Method Not Allowed", nullptr},
      {"PUT / HTTP/1.1\r\n\r\n", true, "HTTP/1.1 405 Method Not Allowed", nullptr},
      // Off: the two paths are unknown paths, the others as before.
      {"GET / HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", "text/plain"},
      {"GET /status.json HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", "text/plain"},
      {"HEAD /status.json HTTP/1.1\r\n\r\n", false, "HTTP/1.1 404 Not Found", "text/plain"},
      {"GET /healthz HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + (c.pageOn ? " on" : " off"));
    auto a = sdk::answerServiceRequest(c.request, answers(c.pageOn));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(statusLine(*a), c.wantStatus);
    if (c.wantType) {
      EXPECT_NE(a->find(std::string("\r\nContent-Type: ") + c.wantType + "\r\n"), std::string::npos)
          << *a;
    }
  }
}

TEST(StatusHttp, TheHistoriesAskedForReachTheDocument) {
  std::string seen = "<none>";
  sdk::ServicePortAnswers a;
  a.status = [&seen](std::string_view query) {
    seen = std::string(query);
    return kStatus;
  };
  sdk::answerServiceRequest("GET /status.json?history=a%2Cb,c HTTP/1.1\r\n\r\n", a);
  EXPECT_EQ(seen, "history=a%2Cb,c");
  sdk::answerServiceRequest("GET /status.json HTTP/1.1\r\n\r\n", a);
  EXPECT_EQ(seen, "");
  // The listener's route names the document by the histories alone.
  sdk::ListenerReply r =
      sdk::routeServiceRequest("GET /status.json?x=1&history=c,a%2Cb HTTP/1.1\r\n\r\n", a);
  EXPECT_EQ(r.document, "history=a%2Cb,c");
  EXPECT_EQ(r.text, "");
  r = sdk::routeServiceRequest("GET /healthz HTTP/1.1\r\n\r\n", a);
  EXPECT_EQ(r.document, std::nullopt);
  EXPECT_TRUE(r.text.starts_with("HTTP/1.1 503 ")) << r.text;  // no health source
}

TEST(StatusHttp, PageAndDocumentBodies) {
  auto page = sdk::answerServiceRequest("GET / HTTP/1.1\r\n\r\n", answers(true));
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->ends_with(sdk::statusPageHtml()));
  EXPECT_NE(page->find("Content-Length: " + std::to_string(sdk::statusPageHtml().size())),
            std::string::npos);
  // Nothing from outside: the policy allows only the page's own inline
  // script and style and fetches to its own origin.
  EXPECT_NE(page->find("Content-Security-Policy: default-src 'none';"), std::string::npos);
  EXPECT_NE(page->find("connect-src 'self'"), std::string::npos);
  EXPECT_NE(page->find("Cache-Control: no-store"), std::string::npos);
  for (const char* outside : {"http://", "https://", "//cdn", "@import", "<link", "src=\""}) {
    std::string_view html = sdk::statusPageHtml();
    // The SVG namespace is a name, not a fetch.
    std::string stripped(html);
    for (std::size_t at; (at = stripped.find("http://www.w3.org/2000/svg")) != std::string::npos;) {
      stripped.erase(at, 26);
    }
    EXPECT_EQ(stripped.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(sdk::statusPageHtml().find("status.json"), std::string::npos);

  auto doc = sdk::answerServiceRequest("GET /status.json HTTP/1.1\r\n\r\n", answers(true));
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->ends_with("\r\n\r\n" + kStatus));
  // HEAD makes no document, so it cannot know its length.
  std::string docHead = headerBlock(*doc);
  std::string length = "\r\nContent-Length: " + std::to_string(kStatus.size());
  docHead.erase(docHead.find(length), length.size());
  auto head = sdk::answerServiceRequest("HEAD /status.json HTTP/1.1\r\n\r\n", answers(true));
  EXPECT_EQ(*head, docHead);
  auto pageHead = sdk::answerServiceRequest("HEAD / HTTP/1.1\r\n\r\n", answers(true));
  EXPECT_EQ(*pageHead, headerBlock(*page));
}

// ---- the listener's bounds, with the service port's own answers ----------

namespace os = sdk::os;
using os::Socket;
using sdtest::connectTo;
using sdtest::readToEnd;
using sdtest::sendText;

std::string ask(int port, const std::string& request) {
  Socket c = connectTo(port);
  if (c == os::kNoSocket) return "<refused>";
  sendText(c, request);
  std::string answer = readToEnd(c);
  os::closeSocket(c);
  return answer;
}

std::unique_ptr<sdk::HealthListener> startPage() {
  return sdk::HealthListener::start(0, sdk::servicePortOptions(answers(true)));
}

TEST(StatusHttp, ListenerBoundsHoldForThePageAndTheDocument) {
  auto l = startPage();
  ASSERT_NE(l, nullptr);
  const int port = l->port();

  // A head over 8 KiB (a huge header after a valid request line) is
  // refused whatever its path.
  for (const char* path : {"/", "/status.json"}) {
    std::string huge = std::string("GET ") + path + " HTTP/1.1\r\nX: " + std::string(20000, 'a');
    EXPECT_EQ(statusLine(ask(port, huge)), "HTTP/1.1 431 Request Header Fields Too Large") << path;
  }

  // A slow client that never finishes its head is cut off at its deadline
  // with nothing sent, while a prompt one is answered meanwhile.
  Socket slow = connectTo(port);
  ASSERT_NE(slow, os::kNoSocket);
  sendText(slow, "GET /status.json HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(statusLine(ask(port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(readToEnd(slow), "");
  os::closeSocket(slow);

  // With far more idle connections than the cap, both paths still answer.
  std::vector<Socket> idle;
  for (int i = 0; i < 100; ++i) {
    Socket fd = connectTo(port);
    ASSERT_NE(fd, os::kNoSocket);
    idle.push_back(fd);
  }
  std::string page = ask(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
  EXPECT_TRUE(page.ends_with(sdk::statusPageHtml()));
  EXPECT_TRUE(ask(port, "GET /status.json HTTP/1.1\r\n\r\n").ends_with(kStatus));
  for (Socket fd : idle) os::closeSocket(fd);
  l->stop();
}

}  // namespace
