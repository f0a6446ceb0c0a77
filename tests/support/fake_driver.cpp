/*
 * Answers each driver operation from values a test stores beforehand. The operations all go
 * through record, which looks up the error set for that name, appends the call and wakes waiting
 * threads. mu_ guards the calls, errors and debug result, so a test may set answers and read calls
 * while another thread uses the driver.
 */
#include "support/fake_driver.h"

namespace sdtest {

sdk::Error FakeDriver::record(DriverCall call) {
  sdk::Error e;
  {
    std::lock_guard lock(mu_);
    auto it = errors_.find(call.op);
    if (it != errors_.end()) e = it->second;
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
  return e;
}

sdk::Result<sdk::Value> FakeDriver::Debug(sdk::App&, std::string_view args) {
  sdk::Error e = record(DriverCall{"Debug", {}, std::string(args)});
  // record has released mu_ by now; locking before that call would deadlock, as std::mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  if (e) return {sdk::Value(), e};
  return debug_;
}

sdk::Error FakeDriver::Reload(sdk::App&, std::string_view models) {
  return record(DriverCall{"Reload", {}, std::string(models)});
}

sdk::Error FakeDriver::Run(sdk::App&, const std::string& deviceID, std::string_view cmd) {
  return record(DriverCall{"Run", deviceID, std::string(cmd)});
}

sdk::Error FakeDriver::Start(sdk::App&, std::string_view modelsAsBytes) {
  return record(DriverCall{"Start", {}, std::string(modelsAsBytes)});
}

sdk::Error FakeDriver::Stop(sdk::App&) {
  return record(DriverCall{"Stop", {}, {}});
}

void FakeDriver::setError(const std::string& op, sdk::Error e) {
  std::lock_guard lock(mu_);
  errors_[op] = std::move(e);
}

void FakeDriver::setDebugResult(sdk::Result<sdk::Value> r) {
  std::lock_guard lock(mu_);
  debug_ = std::move(r);
}

std::vector<DriverCall> FakeDriver::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeDriver::waitForCalls(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
}

}  // namespace sdtest
