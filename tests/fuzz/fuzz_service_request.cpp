// The service port's request reader on arbitrary bytes: the bytes arrive
// in reads of the sizes the input's first byte picks, the head is found in
// them as the listener finds it, and the head is answered as the listener
// answers it (with a token and a status source, so that every path is
// open). Found in pieces, the head must be the one found in the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/health/metrics_http.h"
#include "sdk/health/request_head.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const sdk::ServicePortAnswers& answers() {
  static const sdk::ServicePortAnswers a = [] {
    sdk::ServicePortAnswers s;
    s.unhealthy = [] { return std::string(); };
    s.status = [](std::string_view query) { return "{\"q\":\"" + std::string(query) + "\"}"; };
    s.token = "fuzz-token";
    return s;
  }();
  return a;
}

void answer(std::string_view head) {
  if (auto line = sdk::health::requestLine(head)) {
    require(line->method.find(' ') == std::string_view::npos);
    require(line->target.find_first_of(" ?") == std::string_view::npos);
  }
  (void)sdk::health::headerValue(head, "authorization");
  sdk::ListenerReply r = sdk::routeServiceRequest(head, answers());
  if (r.document) {
    require(r.text.empty());
    require(sdk::statusAnswer(*r.document, answers()).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  require(r.text.empty() || r.text.starts_with("HTTP/1.1 "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const sdk::health::HeadScan whole = sdk::health::scanHead(bytes, 0);

  std::string in;
  sdk::health::HeadScan scan;
  for (std::size_t at = 0; at < bytes.size() && scan.state == sdk::health::HeadState::incomplete;
       at += piece) {
    const std::size_t scanned = in.size();
    in.append(bytes.substr(at, piece));
    scan = sdk::health::scanHead(in, scanned);
  }
  if (scan.state == sdk::health::HeadState::incomplete) {
    require(whole.state == sdk::health::HeadState::incomplete);
    return 0;
  }
  require(scan.state == whole.state && scan.size == whole.size);
  if (scan.state == sdk::health::HeadState::tooLarge) return 0;
  require(scan.size <= sdk::health::kMaxRequestHead);
  const std::string_view head = std::string_view(in).substr(0, scan.size);
  require(head.ends_with("\r\n\r\n"));
  answer(head);
  return 0;
}
