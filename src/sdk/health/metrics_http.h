#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/health/health_listener.h"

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
  // The text of /status.json for a request's query in historyKey's
  // spelling ("history=a,b", empty for every history); without it neither
  // GET / (the status page) nor GET /status.json is served: both are 404
  // like any other path. Called on the listener's document thread.
  std::function<std::string(std::string_view query)> status;
  // Not empty: GET / and /status.json and /metrics answer 401 unless the
  // request carries "Authorization: Bearer <token>". /healthz and a bare
  // connection stay open to the registry's checks.
  std::string token;
};

// answerMetricsRequest, and with a status source GET / (the status page,
// which reads /status.json every second) and GET /status.json. Makes the
// document at once: the listener uses servicePortOptions instead.
std::optional<std::string> answerServiceRequest(std::string_view head,
                                                const ServicePortAnswers& answers);

// The same answers for the listener: GET /status.json is a document keyed
// by the histories it asks for (historyKey), so that requests for the same
// share one; HEAD /status.json makes none and leaves Content-Length out.
// Everything else is answered at once.
ListenerReply routeServiceRequest(std::string_view head, const ServicePortAnswers& answers);
// The whole answer to GET /status.json for a key routeServiceRequest gave.
std::string statusAnswer(const std::string& key, const ServicePortAnswers& answers);
// A listener's options serving `answers`.
HealthListener::Options servicePortOptions(ServicePortAnswers answers);

}  // namespace sdk
