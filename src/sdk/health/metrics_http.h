#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sdk {

// Process totals of the host's publishing, counted with relaxed atomics.
struct HostCounters {
  std::atomic<std::uint64_t> pointsPublished{0};
  std::atomic<std::uint64_t> publishFailures{0};
  std::atomic<std::uint64_t> pointsDropped{0};  // refused before publishing
};
HostCounters& hostCounters();

// Registers the host totals as a metric source (once per process).
void registerHostMetrics();

// The answer of the service port to one HTTP request head: GET /metrics
// (Prometheus text), GET /healthz (200 while `unhealthy()` names no reason,
// else 503 with the reason as the body), 404 for other paths, 405 for other
// methods. A connection that sends no request gets no answer (the listener
// just closes it), so a bare TCP check passes.
std::optional<std::string> answerMetricsRequest(std::string_view head,
                                                const std::function<std::string()>& unhealthy);

// What the service port serves besides /metrics.
struct ServicePortAnswers {
  // The reason /healthz answers 503, empty while healthy.
  std::function<std::string()> unhealthy;
  // The text of /status.json for the request's query (what follows "?",
  // empty when none); without it neither GET / (the status page) nor
  // GET /status.json is served: both are 404 like any other path.
  std::function<std::string(std::string_view query)> status;
};

// answerMetricsRequest, and with a status source GET / (the status page,
// which reads /status.json every second) and GET /status.json.
std::optional<std::string> answerServiceRequest(std::string_view head,
                                                const ServicePortAnswers& answers);

}  // namespace sdk
