#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/app.h"
#include "sdk/core/console.h"

// A hand-written App that keeps what a driver hands it, for tests to look
// at and wait for. Every operation may be called from many threads.
namespace sdtest {

struct RecordedField {
  std::string tagId;
  double value = 0;
  sdk::Kind kind = sdk::Kind::Null;
};

// A deep copy of one point handed to WritePoints.
struct RecordedPoint {
  std::string uid;
  std::string modelId;
  std::string nodeId;
  std::int64_t time = 0;
  std::vector<RecordedField> fields;
};

struct RecordedLog {
  std::string level;  // "debug", "info", "warn", "error"
  std::string uid;
  std::string text;
};

class RecordingApp final : public sdk::App {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kBound{10000};

  // The tag's JSON object (when the tag is a record that offers one) and the
  // raw value widened to a 64-bit float.
  sdk::Converted ConvertValue(const sdk::Value& tagTemp, const sdk::Value& raw) override;
  void LogDebug(const std::string& uid, const sdk::Value& msg) override;
  void LogError(const std::string& uid, const sdk::Value& msg) override;
  void LogInfo(const std::string& uid, const sdk::Value& msg) override;
  void LogWarn(const std::string& uid, const sdk::Value& msg) override;
  // A driver never starts its host: calling this aborts the test.
  [[noreturn]] void Start(sdk::Driver& driver, const std::vector<sdk::Handler*>& handlers) override;
  sdk::Error WritePoints(const sdk::Point& point) override;

  // Decides WritePoints' answer per point (the point is recorded only when
  // the answer is no error).
  void setWriteResult(std::function<sdk::Error(const sdk::Point&)> fn);

  std::vector<RecordedPoint> points() const;
  std::vector<RecordedLog> logs() const;
  // The logs of one level, in arrival order.
  std::vector<RecordedLog> logs(std::string_view level) const;
  std::size_t writeCalls() const;

  // Waits at most `bound` for the condition; true when it holds.
  bool waitForPoints(std::size_t n, Duration bound = kBound) const;
  bool waitForLogs(std::string_view level, std::size_t n, Duration bound = kBound) const;
  bool waitForWriteCalls(std::size_t n, Duration bound = kBound) const;

 private:
  void log(const char* level, const std::string& uid, const sdk::Value& msg);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedPoint> points_;
  std::vector<RecordedLog> logs_;
  std::size_t writeCalls_ = 0;
  std::function<sdk::Error(const sdk::Point&)> writeResult_;
};

// Catches console lines for the life of the object (at the debug threshold)
// and restores standard output and the threshold after. Create it before any
// thread logs and destroy it after they are joined.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(sdk::console::Level threshold = sdk::console::Level::Debug);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  std::size_t count(std::string_view needle) const { return matching(needle).size(); }
  bool waitFor(std::string_view needle, std::size_t n,
               RecordingApp::Duration bound = RecordingApp::kBound) const;
  void clear();

 private:
  static void sink(void* ctx, std::string_view line);

  sdk::console::Level saved_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace sdtest
