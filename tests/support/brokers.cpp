#include "support/brokers.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <signal.h>
#include <stdlib.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace sdtest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string lastLines(const Process& p, std::size_t n) {
  std::string t = p.transcript();
  std::size_t pos = t.size();
  for (std::size_t i = 0; i < n && pos != std::string::npos && pos > 0; ++i) {
    pos = t.rfind('\n', pos - 1);
  }
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

}  // namespace

// ---- mosquitto ----

MosquittoBroker::MosquittoBroker(MosquittoOptions opts)
    : opts_(std::move(opts)), dir_("sdtest-mqtt") {
  if (opts_.requireAuth) {
    ProcessOptions po;
    po.exe = "/usr/bin/mosquitto_passwd";
    po.args = {"-b", "-c", (dir_.path() / "passwd").string(), opts_.user, opts_.password};
    Process pw(po);
    if (pw.waitExit(10s) != 0)
      throw std::runtime_error("mosquitto_passwd failed: " + pw.transcript());
  }
  // A port free a moment ago may be taken by the time the broker binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    proc_.reset();
    if (tryStart()) return;
  }
  throw std::runtime_error("mosquitto did not start: " + (proc_ ? proc_->transcript() : ""));
}

void MosquittoBroker::restart() {
  kill();
  // The port was the broker's a moment ago; another process rarely takes it
  // in between.
  if (!tryStart()) throw std::runtime_error("mosquitto did not start again: " + transcript());
}

void MosquittoBroker::stop() {
  if (!proc_) return;
  proc_->signal(SIGTERM);
  proc_->waitExit(10s);
}

void MosquittoBroker::start() {
  if (!tryStart()) throw std::runtime_error("mosquitto did not start again: " + transcript());
}

bool MosquittoBroker::tryStart() {
  const bool fresh = !proc_;
  if (fresh) port_ = freeLoopbackPort();
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" + "allow_anonymous " +
                     (opts_.requireAuth && !opts_.anonymousToo ? "false" : "true") + "\n" +
                     std::string(opts_.persistent ? "" : "persistence false\n") +
                     "user root\nlog_dest stderr\n" +
                     "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                     "log_type subscribe\n";
  if (opts_.debugLog) conf += "log_type debug\n";
  if (opts_.persistent) {
    conf += "persistence true\npersistence_location " + dir_.path().string() +
            "/\nautosave_interval 1\nautosave_on_changes true\nmax_queued_messages 0\n";
  }
  if (opts_.requireAuth) conf += "password_file " + (dir_.path() / "passwd").string() + "\n";
  if (!opts_.tlsCert.empty()) {
    if (fresh) tlsPort_ = freeLoopbackPort();
    conf += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\ncertfile " + opts_.tlsCert +
            "\nkeyfile " + opts_.tlsKey + "\n";
    if (!opts_.clientCa.empty()) {
      conf += "cafile " + opts_.clientCa + "\nrequire_certificate true\n";
    }
  }
  writeFile(dir_.path() / "mosquitto.conf", conf);
  ProcessOptions po;
  po.exe = "/usr/sbin/mosquitto";
  po.args = {"-c", (dir_.path() / "mosquitto.conf").string()};
  proc_ = std::make_unique<Process>(po);
  if (!proc_->waitForLine(Stream::Err, contains(" running"), 10s)) return false;
  return canConnect(port_);
}

MosquittoBroker::~MosquittoBroker() = default;

void MosquittoBroker::kill() {
  if (!proc_) return;
  proc_->signal(SIGKILL);
  proc_->waitExit(10s);
}

void MosquittoBroker::pause() {
  proc_->signal(SIGSTOP);
}
void MosquittoBroker::resume() {
  proc_->signal(SIGCONT);
}
std::string MosquittoBroker::transcript() const {
  return proc_ ? proc_->transcript() : "";
}

std::optional<std::string> MosquittoBroker::waitForLog(const std::string& text,
                                                       std::chrono::milliseconds bound) {
  return proc_->waitForLine(Stream::Err, contains(text), bound);
}

// ---- RabbitMQ ----

namespace {

std::string erlangTool(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/usr/lib/erlang")) {
    fs::path p = e.path() / "bin" / name;
    if (e.path().filename().string().rfind("erts-", 0) == 0 && fs::exists(p)) return p.string();
  }
  return {};
}

std::string replyText(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return amqp_error_string2(r.library_error);
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD || r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    return std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len);
  }
  return "server exception";
}

// A logged-in connection with channel 1 open, or nullptr and the reason.
amqp_connection_state_t openAmqp(int port, const std::string& user, const std::string& pass,
                                 std::string& err) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  timeval tv{10, 0};
  int rc = amqp_socket_open_noblock(sock, "127.0.0.1", port, &tv);
  if (rc != AMQP_STATUS_OK) {
    err = amqp_error_string2(rc);
  } else {
    err = replyText(
        amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(), pass.c_str()));
    if (err.empty()) {
      amqp_channel_open(conn, 1);
      err = replyText(amqp_get_rpc_reply(conn));
    }
  }
  if (err.empty()) return conn;
  amqp_destroy_connection(conn);
  return nullptr;
}

std::atomic<int> rabbitCount{0};

}  // namespace

RabbitBroker::RabbitBroker(RabbitOptions opts) : opts_(opts), dir_("sdtest-rabbit") {
  try {
    error_ = start();
  } catch (const std::exception& e) {
    error_ = e.what();
  }
  if (!error_.empty()) {
    error_ = "RabbitMQ could not be started, AMQP tests are skipped: " + error_;
    server_.reset();
    epmd_.reset();
  }
}

RabbitBroker::~RabbitBroker() {
  server_.reset();  // SIGKILL: the data folder goes anyway
  epmd_.reset();
}

void RabbitBroker::kill() {
  server_.reset();  // the Process's end is a SIGKILL and a wait
}

void RabbitBroker::pause() {
  server_->signal(SIGSTOP);
}

void RabbitBroker::resume() {
  server_->signal(SIGCONT);
}

std::string RabbitBroker::url(const std::string& vhost) const {
  return "amqp://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + vhost;
}

void RabbitBroker::restart() {
  kill();
  // The same node, ports and data folder: what a service manager's restart
  // of a crashed node gives its clients.
  std::string err = startNode();
  if (!err.empty()) throw std::runtime_error("RabbitMQ did not start again: " + err);
}

std::string RabbitBroker::start() {
  std::string epmd = erlangTool("epmd");
  if (epmd.empty() || !fs::exists("/usr/lib/rabbitmq/bin/rabbitmq-server")) {
    return "rabbitmq-server or epmd is not installed";
  }
  // epmd of our own on a private port, so that no system node is disturbed.
  epmdPort_ = std::to_string(freeLoopbackPort());
  ProcessOptions eo;
  eo.exe = epmd;
  eo.args = {"-port", epmdPort_, "-address", "127.0.0.1", "-d"};
  epmd_ = std::make_unique<Process>(eo);
  if (!epmd_->waitForLine(Stream::Err, contains("epmd running"), 10s)) {
    return "epmd did not start: " + epmd_->transcript();
  }

  port_ = freeLoopbackPort();
  distPort_ = std::to_string(freeLoopbackPort());
  node_ = "sdtest" + std::to_string(::getpid()) + "n" + std::to_string(rabbitCount++);
  const fs::path d = dir_.path();
  fs::create_directories(d / "mnesia");
  fs::create_directories(d / "log");
  fs::create_directories(d / "home");
  std::string conf = "listeners.tcp.default = 127.0.0.1:" + std::to_string(port_) +
                     "\nloopback_users = none\ndefault_user = " + user_ +
                     "\ndefault_pass = " + password_ +
                     "\nheartbeat = 1\nlog.console = true\nlog.console.level = info\n"
                     "log.file = false\n";
  if (opts_.mqtt) {
    mqttPort_ = freeLoopbackPort();
    conf += "mqtt.listeners.tcp.default = 127.0.0.1:" + std::to_string(mqttPort_) +
            "\nmqtt.allow_anonymous = true\nmqtt.default_user = " + user_ +
            "\nmqtt.default_pass = " + password_ + "\n";
  }
  if (!opts_.tlsCert.empty()) {
    tlsPort_ = freeLoopbackPort();
    conf += "listeners.ssl.default = 127.0.0.1:" + std::to_string(tlsPort_) +
            "\nssl_options.certfile = " + opts_.tlsCert +
            "\nssl_options.keyfile = " + opts_.tlsKey +
            "\nssl_options.cacertfile = " + opts_.tlsCa +
            "\nssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n";
  }
  writeFile(d / "rabbitmq.conf", conf);
  writeFile(d / "enabled_plugins", opts_.mqtt ? "[rabbitmq_mqtt].\n" : "[].\n");
  writeFile(d / "rabbitmq-env.conf", "");
  return startNode();
}

std::string RabbitBroker::startNode() {
  const fs::path d = dir_.path();
  ProcessOptions so;
  so.exe = "/usr/lib/rabbitmq/bin/rabbitmq-server";
  so.workDir = d;
  so.env = {{"HOME", (d / "home").string()},
            {"ERL_EPMD_PORT", epmdPort_},
            {"ERL_EPMD_ADDRESS", "127.0.0.1"},
            {"RABBITMQ_NODENAME", node_ + "@localhost"},
            {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
            {"RABBITMQ_NODE_PORT", std::to_string(port_)},
            {"RABBITMQ_DIST_PORT", distPort_},
            {"RABBITMQ_MNESIA_BASE", (d / "mnesia").string()},
            {"RABBITMQ_LOG_BASE", (d / "log").string()},
            {"RABBITMQ_CONFIG_FILE", (d / "rabbitmq.conf").string()},
            {"RABBITMQ_ENABLED_PLUGINS_FILE", (d / "enabled_plugins").string()},
            {"RABBITMQ_CONF_ENV_FILE", (d / "rabbitmq-env.conf").string()},
            {"RABBITMQ_PID_FILE", (d / "rabbit.pid").string()},
            // Runs the node in the foreground, so that the process we hold is
            // the Erlang VM itself and killing it ends the node.
            {"RUNNING_UNDER_SYSTEMD", "true"}};
  server_ = std::make_unique<Process>(so);
  if (!server_->waitForLine(Stream::Out, contains("Server startup complete"), 180s)) {
    return "the node did not come up within 180 s: " + lastLines(*server_, 15);
  }

  std::string err;
  amqp_connection_state_t conn = openAmqp(port_, user_, password_, err);
  if (!conn) return "cannot log in: " + err;
  // Durable, so that a durable queue's binding to it outlives a restart of
  // the node: the points published between the node's return and a
  // consumer's reconnect are queued, not routed nowhere.
  amqp_exchange_declare(conn, 1, amqp_cstring_bytes("data"), amqp_cstring_bytes("topic"), 0, 1, 0,
                        0, amqp_empty_table);
  err = replyText(amqp_get_rpc_reply(conn));
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  if (!err.empty()) return "cannot declare the exchange data: " + err;
  return {};
}

// ---- AMQP consumer ----

AmqpConsumer::AmqpConsumer(const RabbitBroker& broker, const std::string& bindingKey,
                           std::string durableQueue)
    : broker_(broker), bindingKey_(bindingKey), queue_(std::move(durableQueue)) {
  if (std::string err = open(); !err.empty()) throw std::runtime_error("consumer: " + err);
}

std::string AmqpConsumer::open() {
  std::string err;
  conn_ = openAmqp(broker_.port(), broker_.user(), broker_.password(), err);
  if (!conn_) return "cannot connect: " + err;
  const bool durable = !queue_.empty();
  amqp_queue_declare_ok_t* q =
      amqp_queue_declare(conn_, 1, durable ? amqp_cstring_bytes(queue_.c_str()) : amqp_empty_bytes,
                         0, durable ? 1 : 0, durable ? 0 : 1, durable ? 0 : 1, amqp_empty_table);
  err = replyText(amqp_get_rpc_reply(conn_));
  if (err.empty()) {
    amqp_bytes_t name = amqp_bytes_malloc_dup(q->queue);
    amqp_queue_bind(conn_, 1, name, amqp_cstring_bytes("data"),
                    amqp_cstring_bytes(bindingKey_.c_str()), amqp_empty_table);
    err = replyText(amqp_get_rpc_reply(conn_));
    if (err.empty()) {
      amqp_basic_consume(conn_, 1, name, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
      err = replyText(amqp_get_rpc_reply(conn_));
    }
    amqp_bytes_free(name);
  }
  if (!err.empty()) {
    close();
    return "set-up failed: " + err;
  }
  return {};
}

void AmqpConsumer::close() {
  if (!conn_) return;
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
}

AmqpConsumer::~AmqpConsumer() {
  close();
}

std::optional<AmqpDelivery> AmqpConsumer::next(std::chrono::milliseconds bound) {
  if (!conn_) {
    // Dialled again only for a durable queue: an exclusive one died with
    // its connection. A node that is still booting refuses at once, so the
    // attempts are paced within the bound.
    if (queue_.empty()) return std::nullopt;
    const auto waitUntil = std::chrono::steady_clock::now() + bound;
    if (!open().empty()) {
      std::this_thread::sleep_until(std::min(waitUntil, std::chrono::steady_clock::now() + 200ms));
      return std::nullopt;
    }
    ++reconnects_;
  }
  amqp_maybe_release_buffers(conn_);
  amqp_envelope_t env;
  timeval tv{static_cast<time_t>(bound.count() / 1000),
             static_cast<suseconds_t>((bound.count() % 1000) * 1000)};
  amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    const bool timedOut =
        r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT;
    // Anything but a quiet wait means the connection is gone (or a method
    // we do not take came): dialled again on the next call.
    if (!timedOut && !queue_.empty()) close();
    return std::nullopt;
  }
  auto text = [](amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); };
  AmqpDelivery d;
  d.exchange = text(env.exchange);
  d.routingKey = text(env.routing_key);
  d.body = text(env.message.body);
  const amqp_basic_properties_t& p = env.message.properties;
  d.propertyFlags = p._flags;
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) d.contentType = text(p.content_type);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.deliveryMode = p.delivery_mode;
  amqp_destroy_envelope(&env);
  return d;
}

}  // namespace sdtest
