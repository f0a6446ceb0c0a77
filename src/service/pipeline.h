#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models/models.h"
#include "sdk/core/app.h"
#include "sdk/core/error.h"
#include "sdk/core/log_limit.h"
#include "sdk/core/mutex.h"
#include "sdk/core/thread.h"
#include "service/batch.h"
#include "service/batch_budget.h"
#include "service/batch_queue.h"
#include "service/code_history.h"
#include "service/data.h"
#include "service/device_log.h"
#include "service/link.h"
#include "service/operation.h"
#include "service/sender.h"
#include "service/silence.h"

// The per-device worker: checks the channel settings and tags, opens the
// link to the station, restarts its broadcasting, reads datagrams until the
// link is closed, and hands each complete batch to its sender thread.
namespace service {

// Silent: reading, but nothing has come from the station for the silence
// limit; the start order goes again until a datagram comes.
enum class PipelineState : std::uint8_t { Created, Starting, Reading, Silent, Ended };
std::string_view stateName(PipelineState s);

// A snapshot of a pipeline's counters.
struct PipelineMetrics {
  std::uint64_t datagrams = 0;          // datagrams read
  std::uint64_t packetsParsed = 0;      // data packets parsed
  std::uint64_t parseFailures = 0;      // datagrams neither a packet nor a reply code
  std::uint64_t replyCodes = 0;         // reply codes added to the history
  std::uint64_t batchesSent = 0;        // batches the sender finished
  std::uint64_t batchesDropped = 0;     // batches dropped because the sender fell behind
  std::uint64_t batchesIncomplete = 0;  // open batches handed on at their bound
  std::uint64_t pointsWritten = 0;      // points WritePoints accepted
  std::uint64_t writeFailures = 0;      // points WritePoints refused
  std::uint64_t socketDrops = 0;        // datagrams the kernel dropped on the link
  std::uint64_t readErrors = 0;         // failed reads (ICMP errors, the closed link)
  PipelineState state = PipelineState::Created;
};

struct PipelineOptions {
  // The pause between stopping and starting the station's broadcasting.
  std::chrono::milliseconds restartPause{1000};
  // Complete batches that may wait for the sender before the oldest is dropped.
  std::size_t maxWaitingBatches = 1000;
  // ... and the memory they may hold: 32 MiB is about 50 s of 16 channels
  // at 10 kHz.
  std::size_t maxWaitingBytes = std::size_t{32} << 20;
  // The bound on the waiting batches of all devices together (see
  // BatchBudget), shared by the pipelines given the same one; none: each
  // device has only its own bounds. Client gives its pipelines one.
  std::shared_ptr<BatchBudget> budget;
  // How long the start and stop exchanges wait for each reply.
  ReplyWait replyWait;
  // A reading pipeline that has received nothing for this long counts its
  // station as silent (a station that rebooted waits for a start order);
  // 5 s is many batch periods of any station, and more than the 1 s restart
  // pause plus a reply.
  std::chrono::milliseconds silenceLimit{5000};
  // The pause between two start-order exchanges while the station stays
  // silent: a station that is down costs one order (or a few resends) in it.
  std::chrono::milliseconds restartEvery{5000};
  // How the pipeline's task and its sender thread are started.
  sdk::ThreadStarter startThread = sdk::startStoppableThread;
};

// The first ten bytes of a datagram as "[36 86 0 ...]"; positions past its
// end show 0.
std::string dumpHead(std::string_view datagram);

class Pipeline {
 public:
  Pipeline(models::Device device, sdk::App& app, PipelineOptions opts = {});
  // Closes the link, drops waiting batches and joins the pipeline's threads.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the pipeline's task: the device's tags are checked, the link
  // opened, the station's broadcasting restarted and read. Call once.
  void start();

  // Closes the link, or, when the task has none yet, the link it opens
  // later. A link that is already closed is no error.
  sdk::Error close() EXCLUDES(mu_);
  // close(), and waiting batches are dropped rather than sent.
  void shutdown();
  // True when the task and the sender have both ended (or never ran).
  bool finished() const;
  // Waits until finished() or the deadline; returns finished().
  bool waitFinished(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Orders from the platform; an error when there is no link to send on.
  sdk::Error sendOrder(std::string_view order);
  sdk::Error sendQueryOrders();
  // A copy of the code history, oldest first.
  std::vector<std::string> codes() const;

  PipelineMetrics metrics() const EXCLUDES(mu_);

  // An accepted tag's id and its trend, for the status page.
  struct TagTrend {
    std::string id;
    std::shared_ptr<const sdk::status::Trend> trend;
  };
  // The accepted tags by channel, in acceptance order; empty until the
  // task has checked them.
  std::vector<TagTrend> trends() const EXCLUDES(mu_);
  const models::Device& device() const { return device_; }

  // At most one note of an incomplete batch per device in this time.
  static constexpr std::chrono::seconds kIncompleteNoteWindow{5};

 private:
  struct Counters {
    std::atomic<std::uint64_t> datagrams{0}, packetsParsed{0}, parseFailures{0}, replyCodes{0},
        batchesDropped{0}, batchesIncomplete{0}, readErrors{0};
    SenderCounters sent;
    std::atomic<PipelineState> state{PipelineState::Created};
  };
  static void bump(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

  // The task's steps.
  void startService();
  sdk::Error init();
  // Stops the station's broadcasting, pauses, starts it again and reads.
  void restartAndRead();
  // An error for a device that cannot go on: the pipeline ends.
  void endWithError(const sdk::Error& err);
  // Makes the accepted tags' trends readable by other threads.
  void publishTrends() EXCLUDES(mu_);
  // Keeps the freshly opened link; closes it at once when stopped meanwhile.
  void setLink(const std::shared_ptr<Link>& link) EXCLUDES(mu_);
  std::shared_ptr<Link> link() const EXCLUDES(mu_);
  void pause() EXCLUDES(mu_);
  void readLoop(Link& link);
  // False when the read loop must end: the link is closed.
  bool readFailed(const sdk::Error& err);
  // One datagram of the read loop; false when the loop must end.
  bool take(std::string_view datagram, VData& packet, Batcher& batcher, std::vector<Batch>& ready);
  // A read ran out: the silence watch's turn. Returns the length of a data
  // datagram that came as the reply to a new start order, now in `buf`.
  std::optional<std::size_t> onQuiet(Link& link, SilenceWatch& watch, char* buf, std::size_t cap);
  void noteSilent(SilenceWatch::Clock::duration quiet);
  void noteRecovered(SilenceWatch::Clock::duration quiet);
  void noteRefused(SilenceWatch& watch);
  // False when the sender cannot run: the read loop ends.
  bool handOff(Batch batch);
  // Waiting batches were dropped (by this read loop, or by another device's
  // to keep the shared budget).
  void noteDropped(std::size_t batches);
  void noteIncomplete(const Batcher& batcher);

  models::Device device_;
  const PipelineOptions opts_;
  DeviceLog log_;

  // Written by the task before the sender starts, only read afterwards.
  TagTable tags_;
  std::int64_t maxChanNum_ = 0;

  // Never held while reading the link. stopCv_ also tells waitFinished()
  // that the task ended.
  mutable sdk::Mutex mu_;
  sdk::CondVar stopCv_;
  std::shared_ptr<Link> link_ GUARDED_BY(mu_);
  std::vector<TagTrend> trends_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  CodeHistory codes_;

  Counters counters_;
  sdk::console::RepeatLimiter warnings_{kWarningBurst, kWarningWindow};
  sdk::console::RepeatLimiter incompleteNotes_{1, kIncompleteNoteWindow};
  Sender out_;
  BatchQueue queue_;
  std::jthread task_;
  std::atomic<bool> taskDone_{true};
};

}  // namespace service
