#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/app.h"
#include "sdk/core/driver.h"
#include "sdk/core/error.h"
#include "sdk/core/mutex.h"
#include "sdk/core/value.h"
#include "service/pipeline.h"

// The station driver as the host sees it: one pipeline per configured
// device, stopped by closing its link, reachable by device id for orders
// and debug queries.
namespace service {

class Client final : public sdk::Driver {
 public:
  // Without a budget in `opts`, the client's pipelines share one of
  // kBatchBudgetBytes.
  explicit Client(PipelineOptions opts = {});
  // Closes every link this client opened and joins every pipeline. The App
  // handed to Start must outlive the client: ending pipelines still log.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  sdk::Result<sdk::Value> Debug(sdk::App& app, std::string_view args) override;
  sdk::Error Reload(sdk::App& app, std::string_view models) override;
  sdk::Error Run(sdk::App& app, const std::string& deviceID, std::string_view cmd) override;
  sdk::Error Start(sdk::App& app, std::string_view modelsAsBytes) override EXCLUDES(startMu_, mu_);
  sdk::Error Stop(sdk::App& app) override EXCLUDES(mu_);

  // The counters of the pipelines in the map, by device id.
  std::vector<std::pair<std::string, PipelineMetrics>> metrics() const EXCLUDES(mu_);
  // Calls `f` for each pipeline in the map, by device id, under the
  // client's lock: `f` must not call back into the client.
  void forEachPipeline(const std::function<void(const std::string&, const Pipeline&)>& f) const
      EXCLUDES(mu_);

 private:
  std::shared_ptr<Pipeline> find(const std::string& deviceID) const EXCLUDES(mu_);
  // Drops stopped pipelines whose threads have ended.
  void reapLocked() REQUIRES(mu_);
  // Closes every running pipeline and waits, within a bound, for the
  // stopped ones to end, so that a new configuration never reads beside
  // an old one.
  void retireAll() REQUIRES(startMu_) EXCLUDES(mu_);

  const PipelineOptions opts_;
  // One Start at a time: the configuration task and the command channel may
  // both start the driver.
  sdk::Mutex startMu_;
  mutable sdk::Mutex mu_;
  // The running configuration's pipelines by device id.
  std::map<std::string, std::shared_ptr<Pipeline>> byId_ GUARDED_BY(mu_);
  // Every pipeline started since the last Stop, also those a later Start or
  // a duplicate device id took out of the map: Stop must reach them all.
  std::vector<std::shared_ptr<Pipeline>> live_ GUARDED_BY(mu_);
  // Stopped pipelines whose threads may still be ending.
  std::vector<std::shared_ptr<Pipeline>> retired_ GUARDED_BY(mu_);
};

}  // namespace service
