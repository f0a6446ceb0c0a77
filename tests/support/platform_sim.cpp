/*
 * Runs the platform simulator as a child process and talks to it over HTTP. The constructor learns
 * the ports from the lines the child prints, and the control calls then go through call() to the
 * plain port. Failures to reach the simulator come back as an Answer with status 0, not as
 * exceptions.
 */
#include "support/platform_sim.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace sdtest {

std::string platformSimPath() {
  return SD_BINARY_DIR "/tools/platform-sim";
}

PlatformSim::PlatformSim(std::vector<std::string> args) {
  bool hasPort = false;
  // Only an argument that is exactly "--port" counts; "--port=8080" would not be recognised and a
  // second port option would follow.
  for (const std::string& a : args) hasPort = hasPort || a == "--port";
  if (!hasPort) {
    args.push_back("--port");
    args.push_back("0");
  }
  ProcessOptions o;
  o.exe = platformSimPath();
  o.args = std::move(args);
  proc_ = std::make_unique<Process>(o);
  const std::string marker = "platform-sim listening on 127.0.0.1:";
  std::optional<std::string> line = proc_->waitForLine(Stream::Out, contains(marker), kBound);
  if (!line) throw std::runtime_error("platform-sim did not start:\n" + proc_->transcript());
  // std::stoi stops at the first character that is not a digit, so text after the port does no
  // harm.
  port_ = std::stoi(line->substr(line->find(marker) + marker.size()));
  const std::string tlsMarker = "platform-sim TLS on 127.0.0.1:";
  // There is no wait for the TLS line: it is looked for among the lines already there once the
  // listening line has come. Without it tlsPort_ stays 0.
  for (const std::string& l : proc_->lines(Stream::Out)) {
    if (l.find(tlsMarker) != std::string::npos) {
      tlsPort_ = std::stoi(l.substr(l.find(tlsMarker) + tlsMarker.size()));
    }
  }
}

PlatformSim::Answer PlatformSim::call(const std::string& method, const std::string& path,
                                      const std::string& body) {
  sdk::http::Request req;
  req.method = method;
  req.url = "http://" + address() + path;
  req.body = body;
  // A POST counts as having a body even when that body is empty.
  req.hasBody = method != "GET";
  sdk::Result<sdk::http::Response> r = http_.perform(req);
  if (r.err) return Answer{0, r.err.text()};
  return Answer{r.value.status, r.value.body};
}

PlatformSim::Answer PlatformSim::get(const std::string& path) {
  return call("GET", path, {});
}

PlatformSim::Answer PlatformSim::post(const std::string& path, const std::string& body) {
  return call("POST", path, body);
}

PlatformSim::Answer PlatformSim::request(const std::string& message,
                                         std::chrono::milliseconds bound) {
  return post("/sim/request?timeout=" + std::to_string(bound.count()), message);
}

// The count is a total, so a connection accepted between two slices still counts in the next one.
// A bound of 12 s is asked for as about 5, 5 and 2 s.
bool PlatformSim::waitForConnections(std::size_t count, std::chrono::milliseconds bound) {
  // The HTTP client gives up on an answer that sends no byte for 10 s, so a
  // longer wait is asked for in slices; the simulator answers 504 when a
  // slice passes without the connection.
  constexpr std::chrono::milliseconds kSlice{5000};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Time may run out between the check below and this point; the clamp turns a negative rest
    // into 0.
    auto slice = std::clamp(left, std::chrono::milliseconds(0), kSlice);
    Answer a = get("/sim/wait-connection?count=" + std::to_string(count) +
                   "&timeout=" + std::to_string(slice.count()));
    if (a.status == 200) return true;
    // A 504 means that just this slice has passed. Other statuses, including 0 for an unreachable
    // simulator, end the wait at once.
    if (a.status != 504 || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Parsing without exceptions gives a discarded value when the body is not JSON, such as the error
// text of a failed call; is_discarded() tells.
nlohmann::json PlatformSim::state() {
  return nlohmann::json::parse(get("/sim/state").body, nullptr, false);
}

nlohmann::json PlatformSim::registrations() {
  return nlohmann::json::parse(get("/sim/registrations").body, nullptr, false);
}

}  // namespace sdtest
