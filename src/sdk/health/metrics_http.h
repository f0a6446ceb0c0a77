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

}  // namespace sdk
