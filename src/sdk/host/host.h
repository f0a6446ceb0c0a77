#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/amqp/amqp_client.h"
#include "sdk/buffer/store.h"
#include "sdk/command/command_channel.h"
#include "sdk/consul/consul.h"
#include "sdk/core/app.h"
#include "sdk/core/driver.h"
#include "sdk/core/error.h"
#include "sdk/health/health_listener.h"
#include "sdk/host/buffered_sink.h"
#include "sdk/http/http.h"
#include "sdk/mqtt/mqtt_client.h"
#include "sdk/publish/data_sink.h"

namespace sdk {

class ConfigTask;

// The secrets of the configuration, each from its key or from the file its
// ...File key names, read once at start.
struct HostSecrets {
  std::string mqttPassword;
  std::string rabbitPassword;
  std::string serviceToken;  // not empty: the bearer token the service port asks for
};

// The driver host: what NewApp builds from the configuration and what a
// driver sees as its App. The fields are filled once, on the main thread,
// before any thread of the host exists, and only read afterwards.
class Host : public App {
 public:
  Host();
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::string dataAction;
  std::unique_ptr<MqttClient> mqtt;
  std::unique_ptr<AmqpConnection> rabbit;  // only when dataAction is "rabbit"
  std::unique_ptr<ConsulClient> consul;
  // With buffer.path set: the store opened by bufferInit, until sinkInit
  // puts it in front of the broker's sink.
  std::unique_ptr<buffer::Store> store;
  // The broker's own sink when the buffer stands in front of it.
  std::unique_ptr<DataSink> brokerSink;
  // Where every data point goes, chosen once by sinkInit; until then (a host
  // that never connected) MQTT without a client: "Not Connected".
  std::unique_ptr<DataSink> sink = std::make_unique<MqttDataSink>(nullptr);
  // The buffer in `sink`, when there is one. Read by the brokers' redial
  // threads, which may start before sinkInit.
  std::atomic<BufferedSink*> buffer{nullptr};
  std::string driverId;
  std::string driverName;
  std::string serviceId;
  std::string serviceName;
  std::string traefikAddress;    // "host:port" of the platform gateway
  std::string distributed;       // not empty: the driver waits for a "start" request
  std::string traefikPortError;  // not empty: traefik.port is no port, and why
  std::string serviceBind;       // the address the service port listens on; empty: all
  HostSecrets hostSecrets;
  // Set (traefik.tls): the gateway is reached at https:// and wss://,
  // trusting and showing what it names.
  std::optional<ws::Tls> gatewayTls;
  // Set (service.tls): the service port speaks TLS with this certificate.
  std::shared_ptr<health::TlsServer> serviceTls;

  // App
  Converted ConvertValue(const Value& tagTemp, const Value& raw) override;
  void LogDebug(const std::string& uid, const Value& msg) override;
  void LogError(const std::string& uid, const Value& msg) override;
  void LogInfo(const std::string& uid, const Value& msg) override;
  void LogWarn(const std::string& uid, const Value& msg) override;
  Error WritePoints(const Point& point) override;
  // The points' messages written together (see DataSink::writeBatch).
  void WritePointBatch(std::span<const Point> points, std::span<Error> errors,
                       std::chrono::system_clock::time_point received) override;
  // Runs the driver until the first termination signal, shuts down in the
  // fixed order and ends the process with status 0.
  [[noreturn]] void Start(Driver& driver, const std::vector<Handler*>& handlers) override;

  // A platform log message on "logs/<topic>" without a uid; drivers cannot
  // reach it.
  void Log(const std::string& topic, const Value& msg);

  // One fetch of the driver configuration from the gateway; never retries.
  // A status other than 200 is an error "请求状态:%d,响应:%s" with the
  // trimmed body; a failed request is passed on unchanged.
  Result<std::string> getConfig();

  // Releases the outside services: MQTT disconnect, AMQP close, the
  // service deregistration. Each step runs whatever the one before did.
  void stop();

  // Start-up steps of NewApp, in their order; each ends the process on
  // failure.
  void bufferInit();
  void consulInit();
  void mqttInit();
  void rabbitInit();
  void sinkInit();

 private:
  // What /status.json shows for the request's query, gathered now.
  std::string statusText(std::string_view query, const std::string& unhealthy) const;
  // Why /healthz answers 503; empty while healthy.
  std::string unhealthy() const;
  // A platform log message, through the buffer when there is one.
  void sendLog(std::string_view level, const std::string& uid, const Value& msg);
  // A broker came back: the buffer is sent.
  void brokerBack();

  // Shutdown after the signal `sig`, up to (not including) the exit.
  void shutdown(Driver& driver, const std::vector<Handler*>& handlers, int sig);

  http::Client http_;  // one client for the whole process: connections and cookies
  std::unique_ptr<HealthListener> health_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<CommandChannel> channel_;
  std::unique_ptr<ConfigTask> configTask_;
};

// Builds the host from the configuration: identity checks, service id,
// gateway address, then registration and broker connections. Ends the
// process (status 2) when a step fails.
std::unique_ptr<Host> NewApp();

// The service port registered and listened on: service.port, 9000 when that
// is 0; 0 when it is no port (NewApp refuses that before registering).
int servicePort();

// "请求状态:%d,响应:%s" for a gateway answer other than 200.
std::string statusErrorText(long status, std::string_view body);

}  // namespace sdk
