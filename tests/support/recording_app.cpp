#include "support/recording_app.h"

#include <cstdio>
#include <cstdlib>

#include "models/models.h"
#include "sdk/core/json.h"

namespace sdtest {
namespace {

// Tries the typed tag record first, then a string "id" in the record's JSON object. Anything else
// gives an empty id, not an error.
std::string tagIdOf(const sdk::Value& tag) {
  if (tag.kind() != sdk::Kind::Record) return {};
  if (auto* t = dynamic_cast<const models::TagRecord*>(&tag.asRecord())) return t->tag().ID;
  if (const sdk::Map* obj = tag.asRecord().jsonObject()) {
    auto it = obj->find("id");
    if (it != obj->end() && it->second.kind() == sdk::Kind::String) return it->second.asString();
  }
  return {};
}

// Strings are kept without JSON quotes and other values are serialized. If that fails, the error's
// text is recorded instead.
std::string textOf(const sdk::Value& msg) {
  if (msg.kind() == sdk::Kind::String) return msg.asString();
  sdk::Result<std::string> r = sdk::json::write(msg);
  return r.err ? r.err.text() : r.value;
}

}  // namespace

sdk::Converted RecordingApp::ConvertValue(const sdk::Value& tagTemp, const sdk::Value& raw) {
  sdk::Converted out;
  if (tagTemp.kind() == sdk::Kind::Record) {
    if (const sdk::Map* obj = tagTemp.asRecord().jsonObject()) out.tag = *obj;
  }
  // Values that are not numeric pass through unchanged.
  out.val = raw.isNumeric() ? sdk::Value::makeFloat64(raw.toDouble()) : raw;
  return out;
}

void RecordingApp::log(const char* level, const std::string& uid, const sdk::Value& msg) {
  {
    std::lock_guard lk(mu_);
    logs_.push_back(RecordedLog{level, uid, textOf(msg)});
  }
  cv_.notify_all();
}

void RecordingApp::LogDebug(const std::string& uid, const sdk::Value& msg) {
  log("debug", uid, msg);
}
void RecordingApp::LogError(const std::string& uid, const sdk::Value& msg) {
  log("error", uid, msg);
}
void RecordingApp::LogInfo(const std::string& uid, const sdk::Value& msg) {
  log("info", uid, msg);
}
void RecordingApp::LogWarn(const std::string& uid, const sdk::Value& msg) {
  log("warn", uid, msg);
}

void RecordingApp::Start(sdk::Driver&, const std::vector<sdk::Handler*>&) {
  std::fputs("RecordingApp::Start must not be called by a driver\n", stderr);
  std::abort();
}

void RecordingApp::setWriteResult(std::function<sdk::Error(const sdk::Point&)> fn) {
  std::lock_guard lk(mu_);
  // An empty function brings back the default, where every point is accepted.
  writeResult_ = std::move(fn);
}

// The copy is built before locking, which keeps the critical section short. Refused points still
// raise writeCalls_, so it can exceed the number of recorded points.
sdk::Error RecordingApp::WritePoints(const sdk::Point& point) {
  RecordedPoint rec{point.Uid, point.ModelId, point.NodeId, point.UnixTime, {}};
  rec.fields.reserve(point.Fields.size());
  for (const sdk::Field& f : point.Fields) {
    // A value that is not numeric is stored as 0.0; the recorded kind tells it apart from a real
    // zero.
    double v = f.Value.isNumeric() ? f.Value.toDouble() : 0.0;
    rec.fields.push_back(RecordedField{tagIdOf(f.Tag), v, f.Value.kind()});
  }
  sdk::Error err;
  {
    std::lock_guard lk(mu_);
    ++writeCalls_;
    // The callback runs with mu_ held, so it must not call this object's accessors or wait
    // methods: the mutex is not recursive.
    if (writeResult_) err = writeResult_(point);
    if (!err) points_.push_back(std::move(rec));
  }
  cv_.notify_all();
  return err;
}

std::vector<RecordedPoint> RecordingApp::points() const {
  std::lock_guard lk(mu_);
  return points_;
}

std::vector<RecordedLog> RecordingApp::logs() const {
  std::lock_guard lk(mu_);
  return logs_;
}

std::vector<RecordedLog> RecordingApp::logs(std::string_view level) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedLog> out;
  for (const RecordedLog& l : logs_) {
    if (l.level == level) out.push_back(l);
  }
  return out;
}

std::size_t RecordingApp::writeCalls() const {
  std::lock_guard lk(mu_);
  return writeCalls_;
}

// Recorded points are never removed, so `n` is a total since construction, not a number of new
// points.
bool RecordingApp::waitForPoints(std::size_t n, Duration bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return points_.size() >= n; });
}

bool RecordingApp::waitForLogs(std::string_view level, std::size_t n, Duration bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    std::size_t c = 0;
    for (const RecordedLog& l : logs_) {
      if (l.level == level) ++c;
    }
    return c >= n;
  });
}

bool RecordingApp::waitForWriteCalls(std::size_t n, Duration bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return writeCalls_ >= n; });
}

// ---- ConsoleCapture ----

ConsoleCapture::ConsoleCapture(sdk::console::Level threshold) : saved_(sdk::console::threshold()) {
  // saved_ already holds the previous threshold, as the initializer list runs before this body.
  sdk::console::setThreshold(threshold);
  sdk::console::setSinkForTesting(&ConsoleCapture::sink, this);
}

ConsoleCapture::~ConsoleCapture() {
  // The sink is detached first, while mu_ and lines_ still exist, because it holds a plain pointer
  // to this object.
  sdk::console::setSinkForTesting(nullptr, nullptr);
  sdk::console::setThreshold(saved_);
}

// A static function, since the console takes a plain function pointer; `ctx` carries the object.
// The line is copied because the view may not outlive the call.
void ConsoleCapture::sink(void* ctx, std::string_view line) {
  auto* self = static_cast<ConsoleCapture*>(ctx);
  {
    std::lock_guard lk(self->mu_);
    self->lines_.emplace_back(line);
  }
  self->cv_.notify_all();
}

std::vector<std::string> ConsoleCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> ConsoleCapture::matching(std::string_view needle) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool ConsoleCapture::waitFor(std::string_view needle, std::size_t n,
                             RecordingApp::Duration bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    std::size_t c = 0;
    for (const std::string& l : lines_) {
      if (l.find(needle) != std::string::npos) ++c;
    }
    return c >= n;
  });
}

void ConsoleCapture::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

}  // namespace sdtest
