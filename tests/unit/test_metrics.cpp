// The metrics text and the service port's HTTP answers.
#include <gtest/gtest.h>

#include <string>

#include "sdk/core/metrics.h"
#include "sdk/health/metrics_http.h"

namespace {

// Sources are held process-wide: add() hands back an id, render() runs the sources in the order
// they were added, and remove() needs that id to take one out again.
TEST(Metrics, SourcesRenderInOrderAndCanBeRemoved) {
  int a = sdk::metrics::add([](std::string& out) {
    sdk::metrics::appendHeader(out, "x_total", "counter", "X.");
    // The label text goes out between the braces as given, so a quote in a device name must
    // already be escaped here: the sample comes out as x_total{device="d\"1"} 3.
    sdk::metrics::appendSample(out, "x_total", "device=\"d\\\"1\"", 3);
  });
  int b = sdk::metrics::add([](std::string& out) { out += "y 1\n"; });
  std::string text = sdk::metrics::render();
  EXPECT_NE(text.find("# HELP x_total X.\n# TYPE x_total counter\nx_total{device=\"d\\\"1\"} 3\n"),
            std::string::npos);
  EXPECT_LT(text.find("x_total"), text.find("y 1"));
  // Both ids are given back before the test ends, since a source left behind would show up in what
  // later tests of the same process render.
  sdk::metrics::remove(a);
  sdk::metrics::remove(b);
  EXPECT_EQ(sdk::metrics::render().find("y 1"), std::string::npos);
}

TEST(Metrics, LabelValuesAreEscaped) {
  // Backslash, quote and newline each become two characters, so the seven characters put in come
  // out as ten and the label stays on one line.
  EXPECT_EQ(sdk::metrics::labelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

TEST(MetricsHttp, Answers) {
  sdk::registerHostMetrics();
  // An empty string means healthy. The lambda holds a reference, so the later assignment to why
  // turns the same callback to unhealthy without building a new one.
  std::string why;
  auto healthy = [&] { return why; };
  struct Case {
    const char* head;
    const char* statusLine;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /healthz?verbose=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  for (const Case& c : cases) {
    auto answer = sdk::answerMetricsRequest(c.head, healthy);
    ASSERT_TRUE(answer.has_value()) << c.head;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(answer->rfind(c.statusLine, 0), 0u) << c.head << " -> " << *answer;
  }
  auto metrics = sdk::answerMetricsRequest("GET /metrics HTTP/1.1\r\n\r\n", healthy);
  EXPECT_NE(metrics->find("station_driver_points_published_total "), std::string::npos);
  why = "publishing stalled";
  auto down = sdk::answerMetricsRequest("GET /healthz HTTP/1.1\r\n\r\n", healthy);
  EXPECT_EQ(down->rfind("HTTP/1.1 503", 0), 0u);
  // The reason given by the callback is the whole body, closed by one newline, right after the
  // blank line that ends the head.
  EXPECT_TRUE(down->ends_with("\r\n\r\npublishing stalled\n")) << *down;
  // Text that is not a request line gets no answer at all, unlike an unknown path or method, which
  // gets a 404 or 405.
  EXPECT_FALSE(sdk::answerMetricsRequest("garbage", healthy).has_value());
  EXPECT_FALSE(sdk::answerMetricsRequest("", healthy).has_value());
}

// HEAD gets exactly the head a GET would get, Content-Length included, and
// not one byte after it.
TEST(MetricsHttp, HeadAnswersWithTheHeadOnly) {
  sdk::registerHostMetrics();
  const char* paths[] = {"/healthz", "/metrics", "/other"};
  for (bool up : {true, false}) {
    auto healthy = [up]() -> std::string { return up ? "" : "mqtt not connected"; };
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(path) + (up ? " up" : " down"));
      auto get =
          sdk::answerMetricsRequest(std::string("GET ") + path + " HTTP/1.1\r\n\r\n", healthy);
      auto head =
          sdk::answerMetricsRequest(std::string("HEAD ") + path + " HTTP/1.1\r\n\r\n", healthy);
      ASSERT_TRUE(get.has_value());
      ASSERT_TRUE(head.has_value());
      std::size_t end = get->find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      // The four added characters keep the blank line, which belongs to the head.
      std::string getHead = get->substr(0, end + 4);
      if (std::string(path) == "/metrics") {
        // The counters may move between the two calls; the layout may not.
        EXPECT_EQ(head->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *head;
        EXPECT_NE(head->find("Content-Length: "), std::string::npos) << *head;
      } else {
        EXPECT_EQ(*head, getHead);
      }
      EXPECT_TRUE(head->ends_with("\r\n\r\n")) << *head;
      // Each GET must have a body here; otherwise equal heads would not show that HEAD leaves
      // anything out.
      EXPECT_GT(get->size(), getHead.size());
    }
  }
}

}  // namespace
