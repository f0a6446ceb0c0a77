// The AMQP side of data-count: an exclusive, auto-deleted queue bound to the
// data exchange, consumed without acknowledgements on the caller's thread.

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "source.h"

namespace datacount {
namespace {

std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD || r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        // Both close methods start with the reply code and text.
        auto* c = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return std::string(static_cast<const char*>(c->reply_text.bytes), c->reply_text.len);
      }
      return "server exception";
    default:
      return "no reply";
  }
}

amqp_bytes_t bytesOf(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

class AmqpSource final : public Source {
 public:
  explicit AmqpSource(const AmqpSourceOptions& o) : o_(o) {}
  ~AmqpSource() override {
    if (!conn_) return;
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  sdk::Error open() {
    std::vector<char> url(o_.url.begin(), o_.url.end());
    url.push_back('\0');
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) {
      return sdk::Error("--amqp: \"" + o_.url + "\" is not an amqp:// URL");
    }
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    if (!sock) return sdk::Error("cannot make a socket");
    timeval tv{10, 0};
    int rc = amqp_socket_open_noblock(sock, info.host, info.port, &tv);
    if (rc != AMQP_STATUS_OK) return sdk::Error(std::string("connect: ") + amqp_error_string2(rc));
    std::string err = replyText(amqp_login(conn_, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                           info.user, info.password));
    if (err.empty()) {
      amqp_channel_open(conn_, 1);
      err = replyText(amqp_get_rpc_reply(conn_));
    }
    if (err.empty() && o_.declare) {
      // With a durable queue the exchange is durable too, so that the
      // binding outlives the broker's restart: what the publishers send
      // before the count is back is queued, not routed nowhere.
      const amqp_boolean_t durable = o_.queue.empty() ? 0 : 1;
      amqp_exchange_declare(conn_, 1, bytesOf(o_.exchange), amqp_cstring_bytes("topic"), 0, durable,
                            0, 0, amqp_empty_table);
      err = replyText(amqp_get_rpc_reply(conn_));
    }
    if (err.empty()) err = consume();
    if (!err.empty()) return sdk::Error("amqp set-up: " + err);
    return {};
  }

  sdk::Error poll(int timeoutMs, Tally& tally) override {
    timeval wait{timeoutMs / 1000,
                 static_cast<decltype(timeval{}.tv_usec)>(timeoutMs % 1000) * 1000};
    timeval none{0, 0};
    // After the first message, take what is buffered without waiting, a
    // bounded number per call so that the caller's signals stay timely.
    for (int i = 0; i < 10000; ++i) {
      amqp_maybe_release_buffers(conn_);
      amqp_envelope_t env;
      amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, i == 0 ? &wait : &none, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        std::string_view key(static_cast<const char*>(env.routing_key.bytes), env.routing_key.len);
        std::string_view body(static_cast<const char*>(env.message.body.bytes),
                              env.message.body.len);
        tally.add(key, body, nowMs());
        amqp_destroy_envelope(&env);
        continue;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_TIMEOUT) {
        return {};
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // A method outside a delivery: a close ends the count, others pass.
        amqp_frame_t frame;
        if (amqp_simple_wait_frame_noblock(conn_, &frame, &none) != AMQP_STATUS_OK) continue;
        if (frame.frame_type == AMQP_FRAME_METHOD &&
            (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
             frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)) {
          return sdk::Error("the broker closed the consumer");
        }
        continue;
      }
      return sdk::Error("connection lost: " + replyText(r));
    }
    return {};
  }

 private:
  std::string consume() {
    // A named queue is durable and shared: the broker keeps it, and what
    // it holds, while the count reconnects.
    const bool named = !o_.queue.empty();
    amqp_queue_declare_ok_t* q =
        amqp_queue_declare(conn_, 1, named ? bytesOf(o_.queue) : amqp_empty_bytes, 0, named ? 1 : 0,
                           named ? 0 : 1, named ? 0 : 1, amqp_empty_table);
    std::string err = replyText(amqp_get_rpc_reply(conn_));
    if (!err.empty()) return err;
    amqp_bytes_t name = amqp_bytes_malloc_dup(q->queue);
    amqp_queue_bind(conn_, 1, name, bytesOf(o_.exchange), bytesOf(o_.binding), amqp_empty_table);
    err = replyText(amqp_get_rpc_reply(conn_));
    if (err.empty()) {
      amqp_basic_consume(conn_, 1, name, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
      err = replyText(amqp_get_rpc_reply(conn_));
    }
    amqp_bytes_free(name);
    return err;
  }

  AmqpSourceOptions o_;
  amqp_connection_state_t conn_ = nullptr;
};

}  // namespace

sdk::Result<std::unique_ptr<Source>> openAmqp(const AmqpSourceOptions& o) {
  auto s = std::make_unique<AmqpSource>(o);
  if (sdk::Error e = s->open()) return {nullptr, e};
  return {std::move(s), {}};
}

}  // namespace datacount
