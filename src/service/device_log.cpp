/*
 * Writes one device's texts to the platform's log and the console, clipping error texts for the
 * platform but passing warnings whole.
 */
#include "service/device_log.h"

#include <utility>

#include "sdk/core/topic.h"

namespace service {

// uidProblem_ is computed from uid_, since the parameter has been moved from by then; uid_ must
// stay declared before it.
DeviceLog::DeviceLog(sdk::App& app, std::string uid)
    : app_(app), uid_(std::move(uid)), uidProblem_(sdk::topic::uidProblem(uid_)) {}

void DeviceLog::error(const std::string& text) {
  platformError(sdk::console::clip(text));
  sdk::console::error(uid_, text);
}

void DeviceLog::errorNamed(const std::string& text) {
  platformError(sdk::console::clip(text));
  sdk::console::error(text);
}

void DeviceLog::warn(const std::string& text) {
  platformWarn(text);
  sdk::console::warn(text, "uid:", uid_);
}

void DeviceLog::platformError(const std::string& text) {
  app_.LogError(uid_, sdk::Value::makeString(text));
}

void DeviceLog::platformWarn(const std::string& text) {
  app_.LogWarn(uid_, sdk::Value::makeString(text));
}

}  // namespace service
