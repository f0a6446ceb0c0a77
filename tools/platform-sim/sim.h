#pragma once

// The platform simulator: one single-threaded event loop that plays the
// platform gateway (driver configuration over HTTP, the command channel's
// WebSocket endpoint) and the Consul agent, and lets a person or a test send
// command-channel requests to the connected driver.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

struct Options {
  unsigned short port = 0;
  std::string configPath;      // the driver configuration served to the driver
  int configStatus = 200;      // answer the configuration fetch with this status
  int failFirst = 0;           // answer the first N fetches with 503
  int consulStatus = 200;      // answer the agent requests with this status
  int consulCheckStatus = 0;   // the check deregistration only (0: as consulStatus)
  Millis replyTimeout{10000};  // default bound for a reply to a request
  std::string greeting;        // sent to every new driver connection (empty: nothing)
  // With both: a second port (tlsPort, 0: a free one) serves the same
  // routes over TLS (https and wss) with this certificate and key.
  std::string tlsCert;
  std::string tlsKey;
  unsigned short tlsPort = 0;
};

// One agent request as received.
struct AgentCall {
  std::string id;     // the id in the path (deregistrations)
  std::string query;  // the query string, without "?"
  std::string token;  // the X-Consul-Token header
  std::string body;
};

// The outcome of a request sent to the driver: its reply, or why none came.
struct ReplyOutcome {
  std::optional<std::string> reply;
  std::string why;  // "no driver connected", "no reply within ...", "connection closed: ..."
};
using ReplyCallback = std::function<void(const ReplyOutcome&)>;

// The server side of the driver's command-channel connection.
class DriverLink : public std::enable_shared_from_this<DriverLink> {
 public:
  virtual ~DriverLink() = default;
  virtual void send(std::string text) = 0;
  virtual void close(int code, std::string reason) = 0;
  virtual void drop() = 0;  // the TCP connection, without a closing handshake
  virtual void ping(std::string data) = 0;
  // Stops reading (after the message being read, if any) and sends `text`
  // `count` times: a gateway that floods the driver and takes in nothing.
  virtual void flood(const std::string& text, std::size_t count) = 0;
};

class Sim {
 public:
  Sim(asio::io_context& ioc, Options opts);

  asio::io_context& ioc() { return ioc_; }
  const Options& options() const { return opts_; }

  // The command channel.
  void attach(std::shared_ptr<DriverLink> link, std::string target);
  void detached(DriverLink* link, const std::string& reason);
  void onReply(DriverLink* link, std::string text);
  void onPong(const std::string& data);
  void onPing(const std::string& data);
  // Sends `text` as it is; `done` runs once with the outcome.
  void sendRequest(std::string text, Millis bound, ReplyCallback done);
  bool closeDriver(int code, const std::string& reason);
  bool dropDriver();
  bool pingDriver(const std::string& data);
  bool floodDriver(const std::string& text, std::size_t count);
  // What every later driver connection is sent first (empty: nothing).
  void setGreeting(std::string text) { greeting_ = std::move(text); }
  // Runs `done` once `count` driver connections have been accepted in all,
  // or with false when `bound` passes first.
  void waitForConnections(std::size_t count, Millis bound, std::function<void(bool)> done);

  // The gateway's configuration endpoint: status and body.
  std::pair<int, std::string> fetchConfig(const std::string& target);

  // The agent endpoints.
  int agentRegister(AgentCall call);
  int agentCheckDeregister(AgentCall call);
  int agentDeregister(AgentCall call);

  std::string registrationsJson() const;
  std::string stateJson() const;

  // A request built from a console command ("start", "run d1 {...}", ...);
  // nothing when the line is no request.
  std::optional<std::string> requestFromCommand(const std::string& line);

 private:
  struct Pending {
    ReplyCallback done;  // empty once its bound has passed
    std::shared_ptr<asio::steady_timer> timer;
  };
  struct ConnWaiter {
    std::size_t count;
    std::function<void(bool)> done;
    std::shared_ptr<asio::steady_timer> timer;
  };

  void failPending(const std::string& why);
  void settleConnWaiters();

  asio::io_context& ioc_;
  Options opts_;
  std::shared_ptr<DriverLink> link_;
  std::deque<std::shared_ptr<Pending>> pending_;
  std::vector<std::shared_ptr<ConnWaiter>> connWaiters_;
  std::vector<std::string> queries_;
  std::map<std::string, std::string> driverQuery_;  // the latest connection's, decoded
  int answered_ = 0;                                // replies to requests sent
  std::vector<std::string> fetches_;
  std::vector<AgentCall> registrations_;
  std::vector<AgentCall> checkDeregistrations_;
  std::vector<AgentCall> deregistrations_;
  std::string greeting_;
  int failuresLeft_ = 0;
  int pongs_ = 0;
  int pings_ = 0;  // from the driver
  int serial_ = 0;
};

// Accepts HTTP connections on the simulator's port; the driver's WebSocket
// upgrade is handed to a DriverLink.
void listen(Sim& sim, tcp::acceptor& acceptor);

// Starts the command channel's server side on an upgraded connection.
void acceptDriver(Sim& sim, tcp::socket socket, http::request<http::string_body> req);

// The same over TLS: each connection's handshake first, with `ctx`'s
// certificate.
void listenTls(Sim& sim, tcp::acceptor& acceptor, asio::ssl::context& ctx);
void acceptDriver(Sim& sim, beast::ssl_stream<beast::tcp_stream> stream,
                  http::request<http::string_body> req);

// A query as a gateway reads it: pairs split at "&", "+" and %XX decoded.
std::map<std::string, std::string> parseQuery(std::string_view q);

// Prints one line on standard output at once.
void say(const std::string& line);

}  // namespace sim
