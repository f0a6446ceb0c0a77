#pragma once

#include <string>

#include "sdk/core/app.h"
#include "sdk/core/console.h"

// Where one device's lines go: the platform's log, under the device's uid,
// and the console. Every line of a device takes its uid from here.
namespace service {

class DeviceLog {
 public:
  DeviceLog(sdk::App& app, std::string uid);

  const std::string& uid() const { return uid_; }
  // Why no MQTT topic can hold the uid (sdk::topic::uidProblem), empty when
  // one can. Checked here once for the device's whole life.
  const std::string& uidProblem() const { return uidProblem_; }

  // An error for the platform (clipped as console lines are: it carries
  // names from the configuration and link errors) and the console, which
  // puts the uid first.
  void error(const std::string& text);
  // The same, but the console line carries the text alone: a text that
  // names the device itself.
  void errorNamed(const std::string& text);
  // A warning for the platform and the console, which puts the uid last.
  void warn(const std::string& text);
  // To the platform alone, as it is.
  void platformError(const std::string& text);
  void platformWarn(const std::string& text);

  // Console lines with the uid as their first part.
  template <class... P>
  void consoleError(const P&... parts) const {
    sdk::console::error(uid_, parts...);
  }
  template <class... P>
  void debug(const P&... parts) const {
    sdk::console::debug(uid_, parts...);
  }

 private:
  sdk::App& app_;
  const std::string uid_;
  const std::string uidProblem_;
};

}  // namespace service
