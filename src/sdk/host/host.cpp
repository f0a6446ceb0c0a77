#include "sdk/host/host.h"

#include "sdk/health/metrics_http.h"
#include "sdk/health/publish_lag.h"
#include "sdk/health/recent_logs.h"
#include "sdk/health/tls_stream.h"

#include <cstdio>
#include <cstdlib>

#include "sdk/config/config.h"
#include "sdk/consul/consul_registration.h"
#include "sdk/core/console.h"
#include "sdk/core/secrets.h"
#include "sdk/core/text.h"
#include "sdk/net/tools.h"
#include "sdk/os/service.h"
#include "sdk/os/socket.h"
#include "sdk/os/termination.h"
#include "sdk/publish/convert.h"
#include "sdk/publish/platform_log.h"
#include "sdk/publish/publish.h"
#include "sdk/publish/publish_watch.h"

namespace sdk {
namespace {

// A lost broker is dialed again at once, then after 1 s, 2 s... up to 10 s.
constexpr std::chrono::milliseconds kRedialFirstPause{1000};
constexpr std::chrono::milliseconds kRedialMaxPause{10000};

}  // namespace

// ---- App -----------------------------------------------------------------

Converted Host::ConvertValue(const Value& tagTemp, const Value& raw) {
  return sdk::ConvertValue(tagTemp, raw);
}

void Host::LogDebug(const std::string& uid, const Value& msg) {
  sendLog("debug", uid, msg);
}

namespace {

// How long before now data received at `received` was published.
void notePublished(std::chrono::system_clock::time_point received) {
  publishLag().note(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - received));
}

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Host::LogError(const std::string& uid, const Value& msg) {
  sendLog("error", uid, msg);
  recentLogs().add("error", uid, msg, unixMsNow());
}

void Host::LogInfo(const std::string& uid, const Value& msg) {
  sendLog("info", uid, msg);
}

void Host::LogWarn(const std::string& uid, const Value& msg) {
  sendLog("warn", uid, msg);
  recentLogs().add("warn", uid, msg, unixMsNow());
}

void Host::Log(const std::string& topic, const Value& msg) {
  if (BufferedSink* b = buffer.load()) {
    logTopic([b](const std::string& t, const std::string& p) { b->sendLog(t, p); }, topic, msg);
    return;
  }
  logTopic(mqtt.get(), topic, msg);
}

void Host::sendLog(std::string_view level, const std::string& uid, const Value& msg) {
  if (BufferedSink* b = buffer.load()) {
    logMessage([b](const std::string& t, const std::string& p) { b->sendLog(t, p); }, level, uid,
               msg);
    return;
  }
  logMessage(mqtt.get(), level, uid, msg);
}

void Host::brokerBack() {
  if (BufferedSink* b = buffer.load()) b->wake();
}

Error Host::WritePoints(const Point& point) {
  bool refused = false;
  PublishWatch& watch = publishWatch();
  watch.begin();
  Error err = sink->write(point, &refused);
  watch.end();
  HostCounters& c = hostCounters();
  constexpr auto relaxed = std::memory_order_relaxed;
  if (!err) {
    c.pointsPublished.fetch_add(1, relaxed);
    // A single point carries no receive time: its own stands in for it.
    notePublished(std::chrono::system_clock::time_point(std::chrono::milliseconds(point.UnixTime)));
  } else if (refused) {
    c.pointsDropped.fetch_add(1, relaxed);
  } else {
    c.publishFailures.fetch_add(1, relaxed);
  }
  return err;
}

void Host::WritePointBatch(std::span<const Point> points, std::span<Error> errors,
                           std::chrono::system_clock::time_point received) {
  PublishWatch& watch = publishWatch();
  watch.begin();
  BatchOutcome o = sink->writeBatch(points, errors);
  watch.end();
  HostCounters& c = hostCounters();
  constexpr auto relaxed = std::memory_order_relaxed;
  if (o.published) {
    c.pointsPublished.fetch_add(o.published, relaxed);
    notePublished(received);
  }
  if (o.refused) c.pointsDropped.fetch_add(o.refused, relaxed);
  if (o.failed) c.publishFailures.fetch_add(o.failed, relaxed);
}

// ---- the gateway fetch -----------------------------------------------------

std::string statusErrorText(long status, std::string_view body) {
  std::string text = "请求状态:" + std::to_string(status) + ",响应:";
  text += sdk::text::trimSpace(body);
  return text;
}

Result<std::string> Host::getConfig() {
  if (!traefikPortError.empty()) return {{}, Error(traefikPortError)};
  http::Request req;
  req.url = (gatewayTls ? "https://" : "http://") + traefikAddress + "/driver/driver/" + driverId +
            "/" + serviceId + "/config";
  if (gatewayTls) {
    req.caFile = gatewayTls->caFile;
    req.certFile = gatewayTls->certFile;
    req.keyFile = gatewayTls->keyFile;
    req.serverName = gatewayTls->serverName;
  }
  Result<http::Response> r = http_.perform(req);
  if (r.err) return {{}, r.err};
  if (r.value.status != 200) return {{}, Error(statusErrorText(r.value.status, r.value.body))};
  return {std::move(r.value.body), {}};
}

// ---- stop ------------------------------------------------------------------

void Host::stop() {
  if (mqtt) mqtt->disconnect(250);
  if (rabbit && !rabbit->isClosed()) {
    if (Error e = rabbit->close()) console::error("关闭MQ错误,", e);
  }
  // After the brokers, which lets go of a send in hand; what is gathered
  // reaches the disk.
  if (BufferedSink* b = buffer.load()) b->stop();
  if (consul) {
    if (Error e = consul->deregisterService(serviceId)) console::error("注销服务错误,", e);
  }
}

// ---- NewApp ----------------------------------------------------------------

void Host::consulInit() {
  std::int64_t port = config::getInt("consul.port");
  if (Error e = config::checkPort("consul.port", port)) console::panic("注册服务," + e.text());
  Result<std::unique_ptr<ConsulClient>> c =
      ConsulClient::create(config::getString("consul.host"), port);
  if (c.err) {
    console::plain("consul客户端初始化," + c.err.text());
    os::service::endProcess(2);
  }
  consul = std::move(c.value);
  ServiceIdentity id{serviceId, serviceName, driverId, driverName};
  if (Error e = consul->registerService(id)) console::panic("注册服务," + e.text());
}

void Host::mqttInit() {
  MqttOptions opts;
  opts.host = config::getString("mqtt.host");
  opts.port = config::getInt("mqtt.port");
  opts.username = config::getString("mqtt.username");
  opts.password = hostSecrets.mqttPassword;
  opts.clientId = config::getString("mqtt.clientId");
  if (opts.clientId.empty()) opts.clientId = serviceId;
  if (Error e = config::checkPort("mqtt.port", opts.port)) console::panic(e.text());
  const std::int64_t qos = config::getInt("mqtt.qos");
  if (qos != 0 && qos != 1) console::panic(config::describe("mqtt.qos") + ": not a QoS (0 or 1)");
  opts.qos = static_cast<int>(qos);
  opts.tls = config::getSwitch("mqtt.tls");
  opts.caFile = config::getString("mqtt.caFile");
  opts.certFile = config::getString("mqtt.certFile");
  opts.keyFile = config::getString("mqtt.keyFile");
  opts.serverName = config::getString("mqtt.serverName");
  const std::string scheme = opts.tls ? "ssl://" : "tcp://";
  const std::string broker = scheme + opts.host + ":" + std::to_string(opts.port);
  if (store) {
    // With a buffer a lost broker is an outage: the client dials again and
    // what it cannot take waits on disk.
    mqtt = MqttClient::redialing(
        opts,
        [broker](const Error& e) { console::error("MQTT connection to " + broker + " lost:", e); },
        [this, broker] {
          console::error("MQTT connection to " + broker + " made again");
          brokerBack();
        },
        kRedialFirstPause, kRedialMaxPause);
    return;
  }
  // A lost connection ends the process: nothing in the host reconnects
  // the work that depended on it. The panic line is the error's text alone,
  // which need not say which broker was lost: a line before it does.
  auto onLost = [broker](const Error& e) {
    if (!e) return;
    console::error("MQTT connection to " + broker + " lost");
    console::panic(e.text());
  };
  Result<std::unique_ptr<MqttClient>> c = MqttClient::connect(opts, onLost);
  if (c.err) console::panic(c.err.text());
  mqtt = std::move(c.value);
}

void Host::rabbitInit() {
  if (dataAction != "rabbit") return;
  if (Error e = config::checkPort("rabbit.port", config::getInt("rabbit.port"))) {
    console::panic(e.text());
  }
  std::string url = "amqp://" + config::getString("rabbit.username") + ":" +
                    hostSecrets.rabbitPassword + "@" + config::getString("rabbit.host") + ":" +
                    std::to_string(config::getInt("rabbit.port")) + "/" +
                    config::getString("rabbit.vhost");
  const std::string broker = "amqp://" + config::getString("rabbit.host") + ":" +
                             std::to_string(config::getInt("rabbit.port")) + "/" +
                             config::getString("rabbit.vhost");
  AmqpTls tls;
  tls.on = config::getSwitch("rabbit.tls");
  tls.caFile = config::getString("rabbit.caFile");
  tls.certFile = config::getString("rabbit.certFile");
  tls.keyFile = config::getString("rabbit.keyFile");
  tls.serverName = config::getString("rabbit.serverName");
  if (store) {
    rabbit = AmqpConnection::redialing(
        url, tls,
        [broker](const Error& e) { console::error("AMQP connection to " + broker + " lost:", e); },
        [this, broker] {
          console::error("AMQP connection to " + broker + " made again");
          brokerBack();
        },
        kRedialFirstPause, kRedialMaxPause);
    return;
  }
  // As with MQTT, a lost connection ends the process, so that the service
  // manager starts the driver again against the broker once it is back;
  // left closed, every later point would fail while the driver looked
  // healthy. The line before the panic names the broker, never the password.
  auto onLost = [broker](const Error& e) {
    console::error("AMQP connection to " + broker + " lost");
    console::panic(e.text());
  };
  Result<std::unique_ptr<AmqpConnection>> c = AmqpConnection::dial(url, onLost, tls);
  if (c.err) console::panic(c.err.text());
  rabbit = std::move(c.value);
}

void Host::bufferInit() {
  const std::string path = config::getString("buffer.path");
  if (path.empty()) return;
  const std::int64_t maxMB = config::getInt("buffer.maxMB");
  if (maxMB < 1 || maxMB > (std::int64_t{1} << 30)) {
    console::panic(config::describe("buffer.maxMB") + ": not a size in MB");
  }
  buffer::StoreOptions opts;
  opts.folder = path;
  opts.maxBytes = static_cast<std::uint64_t>(maxMB) << 20;
  Result<std::unique_ptr<buffer::Store>> s = buffer::Store::open(opts);
  if (s.err) console::panic(s.err.text());
  store = std::move(s.value);
}

void Host::sinkInit() {
  sink = newDataSink(dataAction, mqtt.get(), rabbit.get());
  if (!store) return;
  brokerSink = std::move(sink);
  Result<std::unique_ptr<BufferedSink>> b =
      BufferedSink::open(*brokerSink, mqtt.get(), std::move(store), BufferOptions{});
  if (b.err) console::panic(b.err.text());
  buffer.store(b.value.get());
  sink = std::move(b.value);
  // A broker that came back before the buffer stood: send what is held.
  brokerBack();
}

int servicePort() {
  std::int64_t port = consul::servicePort(config::getInt("service.port"));
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

namespace {

// Passwords of the configured addresses, wherever an error text may show
// them (the Consul client adds its token itself).
void registerSecrets() {
  for (const char* key :
       {"consul.host", "traefik.host", "mqtt.host", "rabbit.host", "service.host"}) {
    secrets::addFromAddress(config::getString(key));
  }
  for (const char* key : {"rabbit.password", "mqtt.password", "service.token"}) {
    secrets::add(config::getString(key));
  }
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (const char* v = std::getenv(name)) secrets::addFromAddress(v);
  }
}

// A secret from its key or the file its ...File key names, masked in every
// line from here on. Unreadable: a start-up failure that names the key.
std::string readSecret(std::string_view key) {
  Result<std::string> r = config::secret(key);
  if (r.err) console::panic(r.err.text());
  secrets::add(r.value);
  return std::move(r.value);
}

}  // namespace

std::unique_ptr<Host> NewApp() {
  // Before the first thread (the broker clients start theirs below), so
  // that every thread inherits the blocked termination signals.
  os::termination::install();
  registerSecrets();
  HostSecrets keys;
  keys.mqttPassword = readSecret("mqtt.password");
  keys.rabbitPassword = readSecret("rabbit.password");
  keys.serviceToken = readSecret("service.token");

  std::string driverId = config::getString("driver.id");
  std::string driverName = config::getString("driver.name");
  std::string serviceId = config::getString("service.id");
  std::string serviceName = config::getString("service.name");
  std::string distributed = config::getString("data.distributed");
  if (driverId.empty() || driverName.empty()) console::panic("驱动id或name不能为空");
  if (serviceName.empty()) console::panic("服务name不能为空");
  if (serviceId.empty()) serviceId = serviceName + "_" + GetRandomString(8);
  // Registered and listened on alike: a port the listener cannot take
  // would register a service that no check ever reaches.
  if (Error e =
          config::checkPort("service.port", consul::servicePort(config::getInt("service.port")))) {
    console::panic(e.text());
  }

  auto app = std::make_unique<Host>();
  app->driverId = std::move(driverId);
  app->driverName = std::move(driverName);
  app->serviceId = std::move(serviceId);
  app->serviceName = std::move(serviceName);
  app->distributed = std::move(distributed);
  app->traefikAddress =
      config::getString("traefik.host") + ":" + std::to_string(config::getInt("traefik.port"));
  if (Error e = config::checkPort("traefik.port", config::getInt("traefik.port"))) {
    // The fetches and the command channel's dials fail on it; this says why.
    console::error(e.text());
    app->traefikPortError = e.text();
  }
  app->dataAction = config::getString("data.action");
  if (config::getSwitch("traefik.tls")) {
    app->gatewayTls =
        ws::Tls{config::getString("traefik.caFile"), config::getString("traefik.certFile"),
                config::getString("traefik.keyFile"), config::getString("traefik.serverName")};
  }
  app->serviceBind = config::getString("service.bind");
  if (!app->serviceBind.empty() && !os::parseAddress(app->serviceBind)) {
    console::panic(config::describe("service.bind") + ": not an IP address");
  }
  app->hostSecrets = std::move(keys);
  if (config::getSwitch("service.tls")) {
    Result<std::unique_ptr<health::TlsServer>> tls = health::TlsServer::create(
        config::getString("service.certFile"), config::getString("service.keyFile"));
    if (tls.err) console::panic("service.tls: " + tls.err.text());
    app->serviceTls = std::move(tls.value);
  }

  app->bufferInit();
  app->consulInit();
  app->mqttInit();
  app->rabbitInit();
  app->sinkInit();
  return app;
}

}  // namespace sdk
