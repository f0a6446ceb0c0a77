#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/value.h"

namespace sdk {

class Driver;
class Handler;

// One measurement of a point: the tag (its JSON form carries "id" and the
// optional conversion settings) and the raw value.
struct Field {
  sdk::Value Tag;
  sdk::Value Value;
};

// One data point: the measurements of one device at one instant.
struct Point {
  std::string Uid;
  std::string ModelId;
  std::string NodeId;
  std::vector<Field> Fields;
  std::int64_t UnixTime = 0;  // Unix milliseconds
};

// What ConvertValue hands back: the tag's JSON object, the converted value.
struct Converted {
  Map tag;
  Value val;
  Error err;
};

// What the host offers a driver. Every operation may be called from many
// threads at once.
class App {
 public:
  virtual ~App() = default;
  virtual Converted ConvertValue(const Value& tagTemp, const Value& raw) = 0;
  virtual void LogDebug(const std::string& uid, const Value& msg) = 0;
  virtual void LogError(const std::string& uid, const Value& msg) = 0;
  virtual void LogInfo(const std::string& uid, const Value& msg) = 0;
  virtual void LogWarn(const std::string& uid, const Value& msg) = 0;
  // Runs the driver until a termination signal; ends the process.
  [[noreturn]] virtual void Start(Driver& driver, const std::vector<Handler*>& handlers) = 0;
  virtual Error WritePoints(const Point& point) = 0;
  // Several points at once, in order: errors[i] is what WritePoints would
  // return for points[i] (the spans have the same length). `received` is
  // when the driver received the data they come from: how long before
  // their publish tells the host how far behind publishing runs (their own
  // times may lie further back by design, e.g. stamped back across a
  // batch). The default writes them one by one; a host may write them
  // together, at a lower cost per point.
  virtual void WritePointBatch(std::span<const Point> points, std::span<Error> errors,
                               std::chrono::system_clock::time_point received) {
    (void)received;
    for (std::size_t i = 0; i < points.size() && i < errors.size(); ++i) {
      errors[i] = WritePoints(points[i]);
    }
  }
};

// An optional component run beside the driver.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace sdk
