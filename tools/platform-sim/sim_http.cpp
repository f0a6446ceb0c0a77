// The simulator's HTTP side: the gateway's configuration endpoint, the
// agent's endpoints, the control endpoints under /sim/, and the upgrade to
// the command channel on /driver/ws.

#include <algorithm>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <map>
#include <type_traits>

#include "sdk/core/text.h"
#include "sim.h"

namespace sim {

// Reads HTTP requests, turns them into calls on Sim and writes back the results. The accept loops
// make one Session per connection, which goes round read, route and write, one request at a time,
// until an error or a request without keep-alive ends it. Routes that wait for the driver hand a
// callback to Sim, so the write may start long after route has returned. An upgrade on /driver/ws
// leaves this cycle: the connection moves to acceptDriver and the session ends.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    std::size_t eq = part.find('=');
    // Only the first "=" splits, so "a=b=c" gives a the value "b=c", and a part without one gets
    // an empty value. Decoding comes after splitting, so an encoded "&" or "=" stays in its key or
    // value. For a repeated key the last value wins.
    out[sdk::text::percentDecode(part.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : sdk::text::percentDecode(part.substr(eq + 1), true);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last part would be read forever.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

namespace websocket = beast::websocket;

using Request = http::request<http::string_body>;
using Respond = std::function<void(int status, std::string body, std::string contentType)>;

// 64 MiB, or 67108864 bytes, in place of Beast's much smaller default for requests. A longer body
// makes the read fail, and onRead then closes the connection without a response.
constexpr std::size_t kBodyLimit = std::size_t{64} * 1024 * 1024;

// A missing key, a value that doesn't start with a number and one that overflows all give the
// fallback. Trailing text is ignored, unlike in a strict parse: "15ms" gives 15.
long long number(const std::map<std::string, std::string>& q, const std::string& key,
                 long long fallback) {
  auto it = q.find(key);
  if (it == q.end()) return fallback;
  long long v = fallback;
  std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  return v;
}

std::string quoteJson(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The status hangs on how the reason text begins: "no driver connected" gives 503, "no reply
// within ..." 504, and anything else, such as "connection closed: ...", 502. Rewording those
// reasons in Sim changes the status sent here.
void replyOutcome(const Respond& respond, const ReplyOutcome& o) {
  if (o.reply) return respond(200, *o.reply, "application/json");
  int status = o.why.starts_with("no driver") ? 503 : o.why.starts_with("no reply") ? 504 : 502;
  respond(status, o.why + "\n", "text/plain");
}

// The query is kept as received, while the id comes in already decoded. A request without the
// token header gets an empty token.
AgentCall agentCall(const Request& req, std::string id, std::string query) {
  AgentCall c;
  c.id = std::move(id);
  c.query = std::move(query);
  c.token = std::string(req["X-Consul-Token"]);
  c.body = req.body();
  return c;
}

// Routes one request; `respond` may be called later (replies from the
// driver), but exactly once.
void route(Sim& sim, const Request& req, const Respond& respond) {
  std::string target(req.target());
  std::size_t qmark = target.find('?');
  // The path is matched as sent, still percent-encoded. Without a "?" qmark is npos and substr
  // takes the whole target.
  std::string path = target.substr(0, qmark);
  std::string rawQuery = qmark == std::string::npos ? "" : target.substr(qmark + 1);
  auto q = parseQuery(rawQuery);
  http::verb m = req.method();
  // Bounds the three kinds of route that wait: wait-connection, request and command. Without a
  // timeout parameter it is the --reply-timeout value.
  Millis bound{number(q, "timeout", sim.options().replyTimeout.count())};

  constexpr std::string_view kConfigPrefix = "/driver/driver/";
  if (m == http::verb::get && path.starts_with(kConfigPrefix) && path.ends_with("/config")) {
    auto [status, body] = sim.fetchConfig(target);
    return respond(status, body, status == 200 ? "application/json" : "text/plain");
  }
  const std::string kCheck = "/v1/agent/check/deregister/";
  const std::string kDereg = "/v1/agent/service/deregister/";
  if (m == http::verb::put && path == "/v1/agent/service/register") {
    return respond(sim.agentRegister(agentCall(req, "", rawQuery)), "", "text/plain");
  }
  if (m == http::verb::put && path.starts_with(kCheck)) {
    // Decoded only after the route has matched, so an encoded slash stays part of the id.
    AgentCall c = agentCall(req, sdk::text::percentDecode(path.substr(kCheck.size())), rawQuery);
    return respond(sim.agentCheckDeregister(std::move(c)), "", "text/plain");
  }
  if (m == http::verb::put && path.starts_with(kDereg)) {
    AgentCall c = agentCall(req, sdk::text::percentDecode(path.substr(kDereg.size())), rawQuery);
    return respond(sim.agentDeregister(std::move(c)), "", "text/plain");
  }
  if (m == http::verb::get && path == "/sim/registrations") {
    return respond(200, sim.registrationsJson(), "application/json");
  }
  if (m == http::verb::get && path == "/sim/state") {
    return respond(200, sim.stateJson(), "application/json");
  }
  if (m == http::verb::get && path == "/sim/wait-connection") {
    auto count = static_cast<std::size_t>(number(q, "count", 1));
    // `respond` is copied into the callback because the reference passed to route may be gone by
    // the time it runs. The state is sent in both cases; only the status tells whether the count
    // was reached.
    return sim.waitForConnections(count, bound, [&sim, respond](bool ok) {
      respond(ok ? 200 : 504, sim.stateJson(), "application/json");
    });
  }
  if (m == http::verb::post && path == "/sim/request") {
    return sim.sendRequest(req.body(), bound,
                           [respond](const ReplyOutcome& o) { replyOutcome(respond, o); });
  }
  if (m == http::verb::post && path == "/sim/command") {
    std::optional<std::string> text = sim.requestFromCommand(req.body());
    if (!text) return respond(400, "not a request: " + req.body() + "\n", "text/plain");
    return sim.sendRequest(*text, bound,
                           [respond](const ReplyOutcome& o) { replyOutcome(respond, o); });
  }
  if (m == http::verb::post && path == "/sim/close") {
    bool ok = sim.closeDriver(static_cast<int>(number(q, "code", 1000)), q["reason"]);
    return respond(ok ? 200 : 503, ok ? "" : "no driver connected\n", "text/plain");
  }
  if (m == http::verb::post && path == "/sim/drop") {
    bool ok = sim.dropDriver();
    return respond(ok ? 200 : 503, ok ? "" : "no driver connected\n", "text/plain");
  }
  if (m == http::verb::post && path == "/sim/greeting") {
    sim.setGreeting(req.body());
    return respond(200, "", "text/plain");
  }
  if (m == http::verb::post && path == "/sim/ping") {
    bool ok = sim.pingDriver(q["data"]);
    return respond(ok ? 200 : 503, ok ? "" : "no driver connected\n", "text/plain");
  }
  if (m == http::verb::post && path == "/sim/flood") {
    // Clamped before the cast, since -1 as a std::size_t would be an enormous count.
    auto count = static_cast<std::size_t>(std::max(number(q, "count", 1), 0LL));
    bool ok = sim.floodDriver(req.body(), count);
    return respond(ok ? 200 : 503, ok ? "" : "no driver connected\n", "text/plain");
  }
  // A known path with the wrong method ends here too, for example GET on /sim/drop.
  respond(404, "{\"error\":" + quoteJson("no route for " + target) + "}", "application/json");
}

tcp::socket& rawSocket(beast::tcp_stream& s) {
  return s.socket();
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

tcp::socket& rawSocket(TlsStream& s) {
  return s.next_layer().socket();
}

// One HTTP connection, plain (beast::tcp_stream) or TLS.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // A session must be created by make_shared: each pending operation's handler holds a shared_ptr
  // to it, and it is destroyed when the last of them lets go.
  Session(Sim& sim, Stream stream) : sim_(sim), stream_(std::move(stream)) {}

  void start() {
    // Has to be if constexpr, as a plain tcp_stream has no async_handshake and an ordinary if
    // wouldn't compile for it.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->shutdown();
                                self->read();
                              });
      return;
    }
    read();
  }

 private:
  void read() {
    // A parser serves a single message, so each request gets a new one. buffer_ stays, because it
    // may already hold the start of the client's next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // This is also the usual end of a kept-alive connection, when the client closes it between
    // requests.
    if (ec) return shutdown();
    Request req = parser_->release();
    if (websocket::is_upgrade(req)) {
      std::string target(req.target());
      if (target == "/driver/ws" || target.starts_with("/driver/ws?")) {
        // Bytes the client sent after its request belong to the WebSocket.
        if (buffer_.size() > 0) return shutdown();
        // The two stream types need different hand-overs: the plain socket is taken out of its
        // tcp_stream, while the TLS stream moves whole, with its session state. The return without
        // another read then lets this session go.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          acceptDriver(sim_, stream_.release_socket(), std::move(req));
        } else {
          acceptDriver(sim_, std::move(stream_), std::move(req));
        }
        return;
      }
    }
    // Copied out now because req is a local that is gone when a delayed response is written. The
    // captured `self` keeps the session alive until then.
    bool keepAlive = req.keep_alive();
    unsigned version = req.version();
    auto self = this->shared_from_this();
    route(sim_, req,
          [self, keepAlive, version](int status, std::string body, const std::string& type) {
            self->write(status, std::move(body), type, keepAlive, version);
          });
  }

  void write(int status, std::string body, const std::string& type, bool keepAlive,
             unsigned version) {
    // Shared with the completion handler, since async_write only refers to the message and it must
    // live until the write is done.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::server, "platform-sim");
    res->set(http::field::content_type, type);
    res->keep_alive(keepAlive);
    res->body() = std::move(body);
    // Sets the Content-Length from the body, so it must come after the body is in place.
    res->prepare_payload();
    http::async_write(
        stream_, *res,
        [self = this->shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
          // The next read starts only after the response is out, which keeps responses in the
          // order of the requests.
          if (ec || !keepAlive) return self->shutdown();
          self->read();
        });
  }

  void shutdown() {
    // Errors are ignored because the client may already have closed its end.
    beast::error_code ignored;
    rawSocket(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    rawSocket(stream_).close(ignored);
  }

  Sim& sim_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void acceptLoop(Sim& sim, tcp::acceptor& acceptor) {
  acceptor.async_accept([&sim, &acceptor](beast::error_code ec, tcp::socket socket) {
    // Aborted means the acceptor was closed or cancelled, so the loop ends. After any other error
    // it accepts again, so one failed connection doesn't stop the port.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::make_shared<Session<beast::tcp_stream>>(sim, beast::tcp_stream(std::move(socket)))
          ->start();
    }
    acceptLoop(sim, acceptor);
  });
}

void acceptTlsLoop(Sim& sim, tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  acceptor.async_accept([&sim, &acceptor, &ctx](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::make_shared<Session<TlsStream>>(sim, TlsStream(std::move(socket), ctx))->start();
    }
    acceptTlsLoop(sim, acceptor, ctx);
  });
}

}  // namespace

void listen(Sim& sim, tcp::acceptor& acceptor) {
  acceptLoop(sim, acceptor);
}

// Returns at once, with the first accept pending. The loop keeps references to all three
// arguments, so the caller must keep them alive while the event loop runs.
void listenTls(Sim& sim, tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  acceptTlsLoop(sim, acceptor, ctx);
}

}  // namespace sim
