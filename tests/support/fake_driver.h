#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/driver.h"

// A Driver that records every call and answers as the test sets it up.
// Safe for calls from several threads.
//
//   sdtest::FakeDriver driver;
//   driver.setError("Run", sdk::Error("device d9 not found"));
//   driver.setDebugResult({sdk::Value::makeList({...}), {}});
//   ... drive the host ...
//   ASSERT_TRUE(driver.waitForCalls(1));
//   EXPECT_EQ(driver.calls()[0].bytes, R"({"a":1})");
namespace sdtest {

struct DriverCall {
  std::string op;      // "Start", "Reload", "Run", "Debug", "Stop"
  std::string nodeId;  // Run only
  std::string bytes;   // the configuration, command or debug argument
};

class FakeDriver final : public sdk::Driver {
 public:
  static constexpr std::chrono::milliseconds kBound{10000};

  sdk::Result<sdk::Value> Debug(sdk::App& app, std::string_view args) override;
  sdk::Error Reload(sdk::App& app, std::string_view models) override;
  sdk::Error Run(sdk::App& app, const std::string& deviceID, std::string_view cmd) override;
  sdk::Error Start(sdk::App& app, std::string_view modelsAsBytes) override;
  sdk::Error Stop(sdk::App& app) override;

  // The error an operation ("Start", "Run", ...) returns from now on.
  void setError(const std::string& op, sdk::Error e);
  void setDebugResult(sdk::Result<sdk::Value> r);

  std::vector<DriverCall> calls() const;
  bool waitForCalls(std::size_t n, std::chrono::milliseconds bound = kBound) const;

 private:
  sdk::Error record(DriverCall call);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<DriverCall> calls_;
  std::map<std::string, sdk::Error> errors_;
  sdk::Result<sdk::Value> debug_;
};

}  // namespace sdtest
