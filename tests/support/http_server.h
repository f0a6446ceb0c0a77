#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/os/socket.h"
#include "sdk/os/wake.h"

// A small HTTP/1.1 server for tests on 127.0.0.1 and a free port. Every
// request is recorded on arrival and then answered by the handler (on the
// server's one thread, so a handler that waits holds up the others).
// Connections are kept alive unless the client asks otherwise; request
// bodies need a Content-Length (no chunked requests).
//
//   sdtest::HttpServer gw([](const sdtest::HttpRequest& r) {
//     return sdtest::HttpReply{200, {}, "[]"};
//   });
//   std::string addr = gw.address();   // "127.0.0.1:<port>"
//   gw.waitForRequests(1, 5s);
namespace sdtest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it was complete
  int connection = 0;                        // serial number of its TCP connection

  // The first value of a header (name compared without letter case), or "".
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  Headers headers;  // Content-Length is added by the server
  std::string body;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return "http://" + address() + std::string(path); }

  void setHandler(Handler handler);
  std::vector<HttpRequest> requests() const;

  // Waits until `n` recorded requests satisfy `pred` (all requests when no
  // predicate is given). False when the bound passes first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds bound,
                       const std::function<bool(const HttpRequest&)>& pred = nullptr);

 private:
  struct Conn;
  void loop();
  bool serve(Conn& c);  // false: close the connection

  sdk::os::Socket listen_ = sdk::os::kNoSocket;
  sdk::os::Wake wake_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace sdtest
