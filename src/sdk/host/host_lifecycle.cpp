#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "sdk/config/config.h"
#include "sdk/core/console.h"
#include "sdk/core/metrics.h"
#include "sdk/core/mutex.h"
#include "sdk/core/status.h"
#include "sdk/health/metrics_http.h"
#include "sdk/health/publish_lag.h"
#include "sdk/health/recent_logs.h"
#include "sdk/health/status_json.h"
#include "sdk/host/host.h"
#include "sdk/os/service.h"
#include "sdk/os/termination.h"
#include "sdk/publish/publish_watch.h"

namespace sdk {

// The configuration task: fetches the driver configuration until the
// gateway gives it, then starts the driver with it. A failed driver start
// ends the process. The retry pause can be cut short so that an owner that
// goes away is not held up (the process itself just exits).
class ConfigTask {
 public:
  ConfigTask(Host& host, Driver& driver) : host_(host), driver_(driver) {
    thread_ = std::thread([this] { run(); });
  }

  ~ConfigTask() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notifyAll();
    if (thread_.joinable()) thread_.join();
  }

  ConfigTask(const ConfigTask&) = delete;
  ConfigTask& operator=(const ConfigTask&) = delete;

 private:
  static constexpr std::chrono::seconds kRetryPause{5};

  // False when told to stop during the pause.
  bool pause() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return !cv_.waitFor(mu_, kRetryPause, [this]() REQUIRES(mu_) { return stopping_; });
  }

  void run() {
    Result<std::string> cfg = host_.getConfig();
    while (cfg.err) {
      console::warn("查询配置错误,", cfg.err);
      if (!pause()) return;
      cfg = host_.getConfig();
    }
    if (Error e = driver_.Start(host_, cfg.value)) console::panic("驱动启动错误," + e.text());
  }

  Host& host_;
  Driver& driver_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

Host::Host() = default;

Host::~Host() {
  configTask_.reset();
  if (channel_) channel_->stop();
  if (health_) health_->stop();
}

namespace {

// Well above any publish a working broker takes, well below the minute and
// more a stopped broker takes to count as lost.
constexpr std::chrono::seconds kPublishStallLimit{5};
// Data published this long after it was received is late for whoever
// watches it live; the driver's own batching adds well under a second.
constexpr std::chrono::seconds kPublishLagLimit{5};

}  // namespace

void Host::Start(Driver& driver, const std::vector<Handler*>& handlers) {
  os::termination::subscribe();
  for (Handler* h : handlers) h->Start();

  // The registry checks the registered port over TCP; something must
  // accept there or the service is dropped as critical.
  // It also answers GET /metrics and GET /healthz.
  // With service.statusPage on, also GET / and GET /status.json.
  int port = servicePort();
  registerHostMetrics();
  if (BufferedSink* b = buffer.load()) {
    metrics::add([b](std::string& out) { b->renderMetrics(out); });
  }
  if (port > 0) {
    ServicePortAnswers answers;
    answers.unhealthy = [this] { return unhealthy(); };
    if (config::getSwitch("service.statusPage")) {
      answers.status = [this](std::string_view query) { return statusText(query, unhealthy()); };
    }
    answers.token = hostSecrets.serviceToken;
    HealthListener::Options options = servicePortOptions(std::move(answers));
    options.bind = serviceBind;
    options.tls = serviceTls;
    health_ = HealthListener::start(port, std::move(options));
  }

  CommandChannelContext ctx;
  ctx.traefikAddress = traefikAddress;
  ctx.driverId = driverId;
  ctx.driverName = driverName;
  ctx.serviceId = serviceId;
  ctx.distributed = distributed;
  ctx.tls = gatewayTls;
  ctx.getConfig = [this] { return getConfig(); };
  ctx.app = this;
  ctx.driver = &driver;
  channel_ = CommandChannel::start(std::move(ctx));

  if (distributed.empty()) configTask_ = std::make_unique<ConfigTask>(*this, driver);

  int sig = os::termination::waitFirst();
  shutdown(driver, handlers, sig);
  // Every outside connection is closed by now; a station link or a batch
  // still in flight has nothing left to publish to. Ending here, without
  // joining, keeps a stuck peer from holding up the exit, and _Exit keeps
  // static destructors from racing the threads still running.
  os::service::endProcess(0);
}

std::string Host::unhealthy() const {
  if (!mqtt || !mqtt->isConnected()) return "mqtt not connected";
  if (rabbit && !rabbit->isUp()) return "amqp not connected";
  if (publishWatch().stalled(kPublishStallLimit)) return "publishing stalled";
  return behindReason(publishLag().worst(), kPublishLagLimit);
}

std::string Host::statusText(std::string_view query, const std::string& unhealthy) const {
  constexpr auto r = std::memory_order_relaxed;
  StatusSnapshot s;
  s.driverId = driverId;
  s.driverName = driverName;
  s.serviceId = serviceId;
  s.serviceName = serviceName;
  s.version = STATION_DRIVER_VERSION;
  s.uptimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started_)
                   .count();
  s.unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  s.dataAction = dataAction == "rabbit" ? "rabbit" : "mqtt";
  s.mqttConnected = mqtt && mqtt->isConnected();
  s.unhealthy = unhealthy;
  if (BufferedSink* b = buffer.load()) {
    const buffer::StoreStats st = b->stats();
    s.buffer =
        BufferStatus{b->up() && s.mqttConnected,         st.points,        st.bytes,
                     BufferedSink::oldestAgeSeconds(st), st.droppedPoints, b->replayedPoints()};
  }
  HostCounters& c = hostCounters();
  s.pointsPublished = c.pointsPublished.load(r);
  s.publishFailures = c.publishFailures.load(r);
  s.pointsDropped = c.pointsDropped.load(r);
  std::optional<std::set<std::string>> wanted = historyWanted(query);
  s.devices =
      status::devices([&wanted](const std::string& id) { return !wanted || wanted->contains(id); });
  s.messages = [](const std::string& uid) { return recentLogs().of(uid); };
  return statusJson(s);
}

void Host::shutdown(Driver& driver, const std::vector<Handler*>& handlers, int sig) {
  stop();
  if (channel_) {
    if (Error e = channel_->slot().closeNow()) console::warn("关闭TCP连接,", e);
  }
  if (Error e = driver.Stop(*this)) console::warn("驱动停止,", e);
  // What the senders kept after the brokers went reaches the disk: the
  // next start sends it.
  if (BufferedSink* b = buffer.load()) (void)b->flush();
  for (Handler* h : handlers) h->Stop();
  console::debug("关闭服务,", os::termination::name(sig));
}

}  // namespace sdk
