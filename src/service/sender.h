#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "models/models.h"
#include "sdk/core/app.h"
#include "sdk/core/log_limit.h"
#include "service/batch.h"
#include "service/data.h"

// The batch sender: turns one complete batch of channel packets into
// time-stamped points, one per base step, and hands each to WritePoints.
// Planning (how long the batch is, how long a step is, which packets take
// part) is a pure step of its own, so it can be checked without a pipeline
// or a thread.
namespace service {

// A packet that takes part in a batch, with its channel's tags.
struct PlanPart {
  const VData* packet = nullptr;
  const ChanTags* tags = nullptr;
};

// What a batch will be sent as. The parts point into the batch and the tag
// table, so a plan lives no longer than either.
struct BatchPlan {
  std::int64_t batchLength = 0;  // base steps, one point each
  std::int64_t deltaNano = 0;    // the length of a base step
  std::vector<PlanPart> parts;   // packets whose span matches batchLength
  std::size_t maxFields = 0;     // fields of the fullest point
  // Set when the batch is refused: the warning that says why. A refused
  // batch with no warning (no tags on its last channel, zero length) is
  // dropped silently.
  std::string refusal;
  bool refused = false;
};

// Plans a batch from the tags it carries. The last packet's channel fixes
// the length (pkgs x its FreqScale); the shortest packet interval fixes the
// step.
BatchPlan planBatch(const Batch& batch, const std::string& uid);

// The counters the sender bumps; the pipeline owns them and reads them for
// its metrics.
struct SenderCounters {
  std::atomic<std::uint64_t> batchesSent{0}, pointsWritten{0}, writeFailures{0};
};

// Who the points are about: the device's uid, model id and id.
struct PointIdentity {
  std::string uid;
  std::string modelId;
  std::string nodeId;
  // False for a uid that no MQTT topic can hold (DeviceLog::uidProblem):
  // every point fails, and the device was told so once at its start, so
  // the failures are counted, not logged per point.
  bool uidPublishable = true;
};

// Repeated warnings of a device's data path: the first lines of a kind,
// then at most one summary a second (see RepeatLimiter).
inline constexpr std::size_t kWarningBurst = 16;
inline constexpr std::chrono::seconds kWarningWindow{1};

// Points handed to the host in one call (their messages share a write).
inline constexpr std::size_t kPointsPerWrite = 64;

class Sender final : public BatchSink {
 public:
  Sender(PointIdentity identity, sdk::App& app, SenderCounters& counters);

  // `stop` is looked at before every write to the host, so a pipeline
  // being shut down ends a long batch promptly.
  void send(const Batch& batch, std::stop_token stop) override;

 private:
  void writeSteps(const BatchPlan& plan, Clock::time_point ts, const std::stop_token& stop);
  // Each tag's last sample of the batch goes to its trend: one store per
  // tag per batch, never per point.
  static void noteTrends(const BatchPlan& plan);
  // The fields due at step i; false when there are none.
  static bool collect(const BatchPlan& plan, std::int64_t i, std::vector<sdk::Field>& fields);
  void report(const sdk::Error& err);

  const PointIdentity identity_;
  sdk::App& app_;
  SenderCounters& counters_;
  // Collapses repeats of the sender's warnings (one batch can have
  // thousands of steps with nothing due).
  sdk::console::RepeatLimiter warnings_{kWarningBurst, kWarningWindow};
};

}  // namespace service
