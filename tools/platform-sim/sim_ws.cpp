// The server side of the command channel: accepts the driver's WebSocket,
// passes every message it sends up as a reply, and writes requests, closes
// and pings as the simulator asks.

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "sim.h"

namespace sim {
namespace {

namespace websocket = beast::websocket;

tcp::socket& rawSocket(tcp::socket& s) {
  return s;
}

tcp::socket& rawSocket(beast::ssl_stream<beast::tcp_stream>& s) {
  return s.next_layer().socket();
}

// The connection under the WebSocket: a TCP socket, or TLS over one.
template <class Next>
class Link final : public DriverLink {
 public:
  Link(Sim& sim, Next next) : sim_(sim), ws_(std::move(next)) {}

  void start(http::request<http::string_body> req) {
    req_ = std::move(req);
    // The platform sends no pings of its own unless asked to, and sets no
    // idle limit: what the driver does on a quiet line is what is tested.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(30);
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    ws_.read_message_max(0);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) sim_.onPong(std::string(payload));
      if (kind == websocket::frame_type::ping) sim_.onPing(std::string(payload));
    });
    std::string target(req_.target());
    auto self = std::static_pointer_cast<Link<Next>>(shared_from_this());
    ws_.async_accept(req_, [self, target](beast::error_code ec) {
      if (ec) {
        say("driver handshake failed: " + ec.message());
        return;
      }
      self->sim_.attach(self, target);
      self->read();
    });
  }

  void send(std::string text) override {
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) writeNext();
  }

  void close(int code, std::string reason) override {
    if (closing_ || dropped_) return;
    closing_ = true;
    // Code 0 sends a close frame without a status code.
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason = beast::string_view(reason).substr(0, cr.reason.max_size());
    ws_.async_close(cr, [self = shared_from_this()](beast::error_code) {});
  }

  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    beast::error_code ignored;
    rawSocket(ws_.next_layer()).shutdown(tcp::socket::shutdown_both, ignored);
    rawSocket(ws_.next_layer()).close(ignored);
  }

  void ping(std::string data) override {
    if (pinging_ || closing_ || dropped_) return;
    pinging_ = true;
    auto payload = std::make_shared<websocket::ping_data>(data.substr(0, 125));
    ws_.async_ping(*payload, [self = std::static_pointer_cast<Link<Next>>(shared_from_this()),
                              payload](beast::error_code) { self->pinging_ = false; });
  }

  void flood(const std::string& text, std::size_t count) override {
    if (closing_ || dropped_) return;
    deaf_ = true;
    floodText_ = text;
    floodLeft_ = count;
    if (queue_.empty() && refill()) writeNext();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = std::static_pointer_cast<Link<Next>>(shared_from_this())](
                                beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      std::string why =
          ec == websocket::error::closed ? "closed by the driver or after our close" : ec.message();
      sim_.detached(this, why);
      return;
    }
    // Deaf: no further read, so pings and replies stay in the socket.
    if (deaf_) return;
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    sim_.onReply(this, std::move(text));
    read();
  }

  // A flood queues its next copy only once the one before went out, so it
  // holds one copy whatever its count.
  bool refill() {
    if (!queue_.empty() || floodLeft_ == 0) return false;
    --floodLeft_;
    queue_.push_back(floodText_);
    return true;
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = std::static_pointer_cast<Link<Next>>(shared_from_this())](
                        beast::error_code ec, std::size_t) {
                      self->queue_.pop_front();
                      if (ec) {
                        self->queue_.clear();
                        self->floodLeft_ = 0;
                        return;
                      }
                      self->refill();
                      if (!self->queue_.empty()) self->writeNext();
                    });
  }

  Sim& sim_;
  http::request<http::string_body> req_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool dropped_ = false;
  bool pinging_ = false;
  bool deaf_ = false;
  std::string floodText_;
  std::size_t floodLeft_ = 0;
};

}  // namespace

void acceptDriver(Sim& sim, tcp::socket socket, http::request<http::string_body> req) {
  auto link = std::make_shared<Link<tcp::socket>>(sim, std::move(socket));
  link->start(std::move(req));
}

void acceptDriver(Sim& sim, beast::ssl_stream<beast::tcp_stream> stream,
                  http::request<http::string_body> req) {
  auto link = std::make_shared<Link<beast::ssl_stream<beast::tcp_stream>>>(sim, std::move(stream));
  link->start(std::move(req));
}

}  // namespace sim
