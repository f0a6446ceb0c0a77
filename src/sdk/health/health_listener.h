#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sdk {

namespace health {
class TlsServer;
}

// What the listener does with one request head.
struct ListenerReply {
  // The whole answer ("HTTP/1.1 200 OK\r\n..."), written at once; empty:
  // the connection is just closed.
  std::string text;
  // Instead of `text`: the key of a document to answer with. Documents
  // are made off the listener's thread, one at a time, and shared: every
  // request for the same key while it is made, or while the last one is
  // younger than Options::documentAge, gets that one.
  std::optional<std::string> document;
};

// The plain TCP listener on service.port that keeps the registry's health
// check honest: it accepts each connection and closes it.
class HealthListener {
 public:
  // Answers one HTTP request head ("GET /metrics HTTP/1.1\r\n...") with a
  // whole response, or nothing to just close the connection.
  using Responder = std::function<std::optional<std::string>(std::string_view head)>;
  using Router = std::function<ListenerReply(std::string_view head)>;
  // The whole answer (status line, headers, body) for a document key.
  using DocumentMaker = std::function<std::string(const std::string& key)>;

  struct Options {
    // The address to listen on (an IPv4 or IPv6 literal); empty: all.
    std::string bind;
    // Set: every connection speaks TLS with this certificate first.
    std::shared_ptr<health::TlsServer> tls;
    Router route;  // nullptr: each connection is closed at once
    DocumentMaker document;
    // How long a made document answers further requests for its key,
    // counted from when its making began.
    std::chrono::milliseconds documentAge{1000};
    // The most bytes of answers waiting to be taken by their peers and of
    // documents kept for further requests, a shared document counted once.
    // A document request that would go beyond it gets 503 instead. Room
    // for three status documents of a thousand devices of 16 tags (34 MB
    // each with full histories): readers in a loop still hold the last one
    // while the next is made.
    std::size_t heldAnswerLimit = std::size_t{128} << 20;
    // The longest a peer may take no byte of its answer before it is cut
    // off and its place freed.
    std::chrono::milliseconds writeStall{2000};
  };

  virtual ~HealthListener() = default;
  // Closes the listener and every open connection; returns when its
  // threads have ended (a document being made is finished first). Safe to
  // call more than once.
  virtual void stop() = 0;
  // The bound port (the chosen one when started on port 0).
  virtual int port() const = 0;

  // Listens on Options::bind, or all interfaces, at `port` exactly (the caller maps an unset
  // service port to 9000; 0 picks a free port). Without a router each
  // connection is closed at once; with one, a request head is read first
  // (bounded in size and time) and answered. Logs an error line and
  // returns nullptr when the port cannot be bound.
  static std::unique_ptr<HealthListener> start(int port, Options options);
  // The same with answers made at once, no documents.
  static std::unique_ptr<HealthListener> start(int port, Responder responder = nullptr);
};

}  // namespace sdk
