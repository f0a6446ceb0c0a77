/*
 * Turns a request head on the service port into an HTTP answer or into the key of a status
 * document. The routing function checks the request line, the method and the token, in that order,
 * and then picks the answer by path. servicePortOptions hands this routing to the listener, which
 * has status documents made on another thread, while answerServiceRequest makes them in the
 * caller's. The host counters and the publish lag reach /metrics through a render callback that
 * must be registered first.
 */
#include "sdk/health/metrics_http.h"

#include <memory>
#include <mutex>

#include "sdk/core/metrics.h"
#include "sdk/core/text.h"
#include "sdk/health/http_answer.h"
#include "sdk/health/publish_lag.h"
#include "sdk/health/request_head.h"
#include "sdk/health/status_json.h"
#include "sdk/health/status_page.h"

namespace sdk {
namespace {

// Document answers change each time and hold nothing to sniff.
constexpr std::string_view kDocumentHeaders =
    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff";

// The page fetches only its own /status.json: no script, style, font or
// frame from anywhere else, and no other page may frame it.
constexpr std::string_view kPageHeaders =
    "\r\nCache-Control: no-store"
    "\r\nX-Content-Type-Options: nosniff"
    "\r\nContent-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
    "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
    "frame-ancestors 'none'";

// A refused request learns which scheme to use, nothing more.
constexpr std::string_view kChallenge = "\r\nWWW-Authenticate: Bearer realm=\"station-driver\"";

// Whether the head carries "Authorization: Bearer <token>" (the scheme in
// any letter case).
bool authorized(std::string_view head, std::string_view token) {
  std::optional<std::string_view> v = health::headerValue(head, "authorization");
  constexpr std::string_view kScheme = "bearer ";
  // Seven characters at least, so both substr calls stay in range: a bare "Bearer" has six and is
  // refused here.
  if (!v || v->size() < kScheme.size()) return false;
  if (text::lowerAscii(v->substr(0, kScheme.size())) != kScheme) return false;
  // Only the scheme was lowercased; the token is compared as it was sent, less the blanks around
  // it. An empty token is not ruled out here, so the caller checks for that first.
  return text::equalSecret(health::trimBlanks(v->substr(kScheme.size())), token);
}

void renderHost(std::string& out) {
  // Relaxed loads are enough because each counter stands alone; one render may show a newer value
  // of one beside an older value of another.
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
  // The remainder is padded to three digits: 1050 ms leaves "50", which becomes "050" and gives
  // 1.050, where an unpadded 1.50 would be wrong. It never has more than three digits, so the
  // subtraction cannot wrap.
  out += "station_driver_publish_lag_seconds " + std::to_string(lagMs / 1000) + "." +
         std::string(3 - frac.size(), '0') + frac + "\n";
}

}  // namespace

// One object for the whole process, built on the first call; the language makes that first call
// safe from several threads at once.
HostCounters& hostCounters() {
  static HostCounters counters;
  return counters;
}

void registerHostMetrics() {
  // Later calls, from any thread, return without adding renderHost again.
  static std::once_flag once;
  std::call_once(once, [] { metrics::add(renderHost); });
}

std::optional<std::string> answerMetricsRequest(std::string_view head,
                                                const std::function<std::string()>& unhealthy) {
  ServicePortAnswers answers;
  answers.unhealthy = unhealthy;
  return answerServiceRequest(head, answers);
}

std::optional<std::string> answerServiceRequest(std::string_view head,
                                                const ServicePortAnswers& answers) {
  ListenerReply r = routeServiceRequest(head, answers);
  // The document is made right here, so the caller waits for it and nothing is shared between
  // requests.
  if (r.document) return statusAnswer(*r.document, answers);
  if (r.text.empty()) return std::nullopt;
  // Without the move the whole answer would be copied, since a member of a local is not moved on
  // return by itself.
  return std::move(r.text);
}

ListenerReply routeServiceRequest(std::string_view head, const ServicePortAnswers& answers) {
  std::optional<health::RequestLine> req = health::requestLine(head);
  // An empty reply, with neither text nor document, makes the listener close the connection
  // without a word.
  if (!req) return {};
  auto now = [](std::string text) { return ListenerReply{std::move(text), std::nullopt}; };
  // Comes before the token and the path, so a POST gets 405 wherever it is sent.
  if (req->method != "GET" && req->method != "HEAD") {
    return now(httpAnswer(405, "Method Not Allowed", "text/plain", "method not allowed\n"));
  }
  const bool headOnly = req->method == "HEAD";
  const bool page = answers.status && req->target == "/";
  // /healthz stays open without a token. Without a status source "/" and "/status.json" are not
  // guarded either, and both end in the 404 below.
  const bool guarded =
      page || req->target == "/metrics" || (answers.status && req->target == "/status.json");
  if (guarded && !answers.token.empty() && !authorized(head, answers.token)) {
    // The page holds no data, only the script that asks for the token and
    // sends it with its reads; a browser cannot send it with the page.
    if (page) {
      return now(httpAnswer(401, "Unauthorized", "text/html; charset=utf-8", statusPageHtml(),
                            headOnly, std::string(kPageHeaders) + std::string(kChallenge)));
    }
    return now(
        httpAnswer(401, "Unauthorized", "text/plain", "unauthorized\n", headOnly, kChallenge));
  }
  if (req->target == "/metrics") {
    // A HEAD request renders the metrics too, because its Content-Length is that of the full body.
    return now(httpAnswer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", metrics::render(),
                          headOnly));
  }
  if (req->target == "/healthz") {
    // An empty string means healthy and anything else is the reason sent with the 503; with no
    // callback set the answer is 503 as well.
    std::string why = answers.unhealthy ? answers.unhealthy() : "no health source";
    if (why.empty()) return now(httpAnswer(200, "OK", "text/plain", "ok\n", headOnly));
    return now(httpAnswer(503, "Service Unavailable", "text/plain", why + "\n", headOnly));
  }
  if (answers.status && req->target == "/") {
    return now(httpAnswer(200, "OK", "text/html; charset=utf-8", statusPageHtml(), headOnly,
                          kPageHeaders));
  }
  if (answers.status && req->target == "/status.json") {
    // Answered at once, so a HEAD request never has a document made just to learn its length.
    if (headOnly)
      return now(httpHeadWithoutLength(200, "OK", "application/json", kDocumentHeaders));
    // Requests whose queries give the same key share one document in the listener.
    return ListenerReply{{}, historyKey(req->query)};
  }
  return now(httpAnswer(404, "Not Found", "text/plain", "not found\n", headOnly));
}

std::string statusAnswer(const std::string& key, const ServicePortAnswers& answers) {
  return httpAnswer(200, "OK", "application/json", answers.status(key), false, kDocumentHeaders);
}

HealthListener::Options servicePortOptions(ServicePortAnswers answers) {
  // Both callbacks hold the same answers and keep them alive as long as either exists. The
  // listener calls the route on its own thread and the document maker on the builder's, so
  // `unhealthy` and `status` may run at the same time.
  auto shared = std::make_shared<const ServicePortAnswers>(std::move(answers));
  HealthListener::Options o;
  o.route = [shared](std::string_view head) { return routeServiceRequest(head, *shared); };
  // With no maker set the listener starts no builder; the route then never names a document, as it
  // tests the same `status`.
  if (shared->status) {
    o.document = [shared](const std::string& key) { return statusAnswer(key, *shared); };
  }
  return o;
}

}  // namespace sdk
