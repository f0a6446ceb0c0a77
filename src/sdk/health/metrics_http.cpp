#include "sdk/health/metrics_http.h"

#include <mutex>

#include "sdk/core/metrics.h"
#include "sdk/health/publish_lag.h"
#include "sdk/health/status_page.h"

namespace sdk {
namespace {

// A HEAD answer is a GET answer's head alone: the same Content-Length,
// no body (RFC 9110 9.3.2).
std::string response(int status, std::string_view reason, std::string_view contentType,
                     std::string_view body, bool head = false, std::string_view extra = {}) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " ";
  r.append(reason);
  r.append("\r\nContent-Type: ").append(contentType);
  r.append(extra);
  r.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  r.append("\r\nConnection: close\r\n\r\n");
  if (!head) r.append(body);
  return r;
}

void renderHost(std::string& out) {
  constexpr auto r = std::memory_order_relaxed;
  HostCounters& c = hostCounters();
  metrics::appendHeader(out, "station_driver_points_published_total", "counter",
                        "Data points published to the broker.");
  metrics::appendSample(out, "station_driver_points_published_total", "",
                        c.pointsPublished.load(r));
  metrics::appendHeader(out, "station_driver_publish_failures_total", "counter",
                        "Data points the broker connection failed to take.");
  metrics::appendSample(out, "station_driver_publish_failures_total", "",
                        c.publishFailures.load(r));
  metrics::appendHeader(out, "station_driver_points_dropped_total", "counter",
                        "Data points refused before publishing (empty, NaN, no keyed field).");
  metrics::appendSample(out, "station_driver_points_dropped_total", "", c.pointsDropped.load(r));
  // Milliseconds as decimal seconds, free of the locale's decimal mark.
  const auto lagMs = static_cast<unsigned long long>(publishLag().worst().count());
  std::string frac = std::to_string(lagMs % 1000);
  metrics::appendHeader(out, "station_driver_publish_lag_seconds", "gauge",
                        "How long before its publish the driver had received the data it "
                        "published, at most, in the last seconds (0 when nothing was published).");
  out += "station_driver_publish_lag_seconds " + std::to_string(lagMs / 1000) + "." +
         std::string(3 - frac.size(), '0') + frac + "\n";
}

}  // namespace

HostCounters& hostCounters() {
  static HostCounters counters;
  return counters;
}

void registerHostMetrics() {
  static std::once_flag once;
  std::call_once(once, [] { metrics::add(renderHost); });
}

std::optional<std::string> answerMetricsRequest(std::string_view head,
                                                const std::function<std::string()>& unhealthy) {
  return answerServiceRequest(head, ServicePortAnswers{unhealthy, nullptr});
}

std::optional<std::string> answerServiceRequest(std::string_view head,
                                                const ServicePortAnswers& answers) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1);
  target = target.substr(0, target.find(' '));
  std::string_view query;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (method != "GET" && method != "HEAD") {
    return response(405, "Method Not Allowed", "text/plain", "method not allowed\n");
  }
  const bool headOnly = method == "HEAD";
  if (target == "/metrics") {
    return response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", metrics::render(),
                    headOnly);
  }
  if (target == "/healthz") {
    std::string why = answers.unhealthy ? answers.unhealthy() : "no health source";
    if (why.empty()) return response(200, "OK", "text/plain", "ok\n", headOnly);
    return response(503, "Service Unavailable", "text/plain", why + "\n", headOnly);
  }
  if (answers.status && target == "/") {
    // The page fetches only its own /status.json: no script, style, font
    // or frame from anywhere else, and no other page may frame it.
    return response(200, "OK", "text/html; charset=utf-8", statusPageHtml(), headOnly,
                    "\r\nCache-Control: no-store"
                    "\r\nX-Content-Type-Options: nosniff"
                    "\r\nContent-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
                    "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
                    "frame-ancestors 'none'");
  }
  if (answers.status && target == "/status.json") {
    return response(200, "OK", "application/json", answers.status(query), headOnly,
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff");
  }
  return response(404, "Not Found", "text/plain", "not found\n", headOnly);
}

}  // namespace sdk
