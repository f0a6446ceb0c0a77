#pragma once

#include <string>
#include <string_view>

#include "sdk/core/app.h"
#include "sdk/core/error.h"
#include "sdk/core/value.h"

namespace sdk {

// What a driver offers the host. The host calls these from its
// configuration task, its command-channel task and its main thread, so
// they may overlap: a driver guards its own state.
class Driver {
 public:
  virtual ~Driver() = default;
  // A value (null when there is none) and an error.
  virtual Result<Value> Debug(App& app, std::string_view args) = 0;
  virtual Error Reload(App& app, std::string_view models) = 0;
  virtual Error Run(App& app, const std::string& deviceID, std::string_view cmd) = 0;
  virtual Error Start(App& app, std::string_view modelsAsBytes) = 0;
  virtual Error Stop(App& app) = 0;
};

}  // namespace sdk
