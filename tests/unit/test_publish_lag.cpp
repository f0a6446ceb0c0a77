// How far publishing runs behind, and what /healthz and /metrics say of it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sdk/health/metrics_http.h"
#include "sdk/health/publish_lag.h"

namespace {

using namespace std::chrono_literals;
using Clock = sdk::PublishLag::Clock;

// Whole seconds on the steady clock, well after its start.
Clock::time_point at(std::chrono::milliseconds t) {
  return Clock::time_point(std::chrono::hours(1) + t);
}

TEST(PublishLag, TheLargestOfTheLastSecondsCounts) {
  struct Note {
    std::chrono::milliseconds lag, when;
  };
  struct Case {
    const char* name;
    std::vector<Note> notes;
    std::chrono::milliseconds asked;
    std::chrono::milliseconds worst;
  };
  const Case cases[] = {
      {"nothing published", {}, 5000ms, 0ms},
      {"one publish", {{12'345ms, 1000ms}}, 1500ms, 12'345ms},
      {"the larger of one second", {{7000ms, 1000ms}, {200ms, 1500ms}}, 1600ms, 7000ms},
      {"a late device among prompt ones",
       {{100ms, 1000ms}, {9000ms, 1100ms}, {100ms, 1200ms}},
       1300ms,
       9000ms},
      {"kept for the two seconds after", {{7000ms, 1000ms}, {100ms, 3000ms}}, 3999ms, 7000ms},
      {"gone after them", {{7000ms, 1000ms}, {100ms, 3000ms}}, 4000ms, 100ms},
      {"a slot reused a few seconds later starts afresh",
       {{7000ms, 1000ms}, {100ms, 4000ms}},
       4000ms,
       100ms},
      {"nothing published lately", {{7000ms, 1000ms}}, 60'000ms, 0ms},
      {"a clock stepped back counts as no lag", {{-3000ms, 1000ms}}, 1000ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::PublishLag lag;
    for (const Note& n : c.notes) lag.note(n.lag, at(n.when));
    EXPECT_EQ(lag.worst(at(c.asked)).count(), c.worst.count());
  }
}

// /healthz turns 503 while publishing runs more than the limit behind and
// 200 again once it has caught up; the reason names the lag.
TEST(PublishLag, HealthzSaysBehindUntilCaughtUp) {
  sdk::PublishLag lag;
  Clock::time_point now = at(0ms);
  auto unhealthy = [&] { return sdk::behindReason(lag.worst(now), 5s); };
  auto healthz = [&] {
    return *sdk::answerMetricsRequest("GET /healthz HTTP/1.1\r\n\r\n", unhealthy);
  };

  lag.note(300ms, now);
  EXPECT_EQ(healthz().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << healthz();
  // A backlog: what is published now was received 12.7 s ago.
  now = at(1000ms);
  lag.note(12'700ms, now);
  std::string behind = healthz();
  EXPECT_EQ(behind.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << behind;
  EXPECT_TRUE(behind.ends_with("\r\n\r\npublishing behind by 12 s\n")) << behind;
  // Exactly at the limit is not behind.
  EXPECT_EQ(sdk::behindReason(5000ms, 5s), "");
  EXPECT_EQ(sdk::behindReason(5001ms, 5s), "publishing behind by 5 s");
  // Caught up: prompt publishes for a few seconds.
  for (int s = 2; s <= 4; ++s) {
    now = at(std::chrono::milliseconds(s * 1000));
    lag.note(150ms, now);
  }
  EXPECT_EQ(healthz().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << healthz();
}

TEST(PublishLag, MetricsShowTheLagInSeconds) {
  sdk::registerHostMetrics();
  auto metrics = [] {
    return *sdk::answerMetricsRequest("GET /metrics HTTP/1.1\r\n\r\n", [] { return ""; });
  };
  EXPECT_NE(metrics().find("\nstation_driver_publish_lag_seconds 0.000\n"), std::string::npos);
  sdk::publishLag().note(12'045ms);
  std::string text = metrics();
  EXPECT_NE(text.find("# TYPE station_driver_publish_lag_seconds gauge\n"), std::string::npos);
  EXPECT_NE(text.find("\nstation_driver_publish_lag_seconds 12.045\n"), std::string::npos) << text;
}

}  // namespace
