#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sdk {

// The plain TCP listener on service.port that keeps the registry's health
// check honest: it accepts each connection and closes it.
class HealthListener {
 public:
  // Answers one HTTP request head ("GET /metrics HTTP/1.1\r\n...") with a
  // whole response, or nothing to just close the connection.
  using Responder = std::function<std::optional<std::string>(std::string_view head)>;

  virtual ~HealthListener() = default;
  // Closes the listener and every open connection; returns when its thread
  // has ended. Safe to call more than once.
  virtual void stop() = 0;
  // The bound port (the chosen one when started on port 0).
  virtual int port() const = 0;

  // Listens on all interfaces at `port` exactly (the caller maps an unset
  // service port to 9000; 0 picks a free port). Without a responder each
  // connection is closed at once; with one, a request head is read first
  // (bounded in size and time) and answered. Logs an error line and
  // returns nullptr when the port cannot be bound.
  static std::unique_ptr<HealthListener> start(int port, Responder responder = nullptr);
};

}  // namespace sdk
