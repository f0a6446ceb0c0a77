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
#include "service/data.h"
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
  sdk::ThreadStarter startThread = sdk::startThread;
};

// The first ten bytes of a datagram as "[36 86 0 ...]"; positions past its
// end show 0.
std::string dumpHead(std::string_view datagram);

// Whether station channel `num` lies in the window of `channels` channels
// from `start` (both after defaults, 1..16), counting on from 16 at 1.
bool inChannelWindow(std::int64_t num, std::int64_t start, std::int64_t channels);

class pipeline {
 public:
  pipeline(models::Device device, sdk::App& app, PipelineOptions opts = {});
  // Closes the link, drops waiting batches and joins the pipeline's threads.
  ~pipeline();
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  // Starts the pipeline's task (startService). Call once.
  void start();

  // Closes the link, or, when the task has none yet, the link it opens
  // later. A link that is already closed is no error.
  sdk::Error close();
  // close(), and waiting batches are dropped rather than sent.
  void shutdown();
  // True when the task and the sender have both ended (or never ran).
  bool finished() const;
  // Waits until finished() or the deadline; returns finished().
  bool waitFinished(std::chrono::steady_clock::time_point deadline);

  // Orders from the platform; an error when there is no link to send on.
  sdk::Error sendOrder(std::string_view order);
  sdk::Error sendQueryOrders();
  // A copy of the code history, oldest first.
  std::vector<std::string> codes() const;

  PipelineMetrics metrics() const;

  // An accepted tag's id and its trend, for the status page.
  struct TagTrend {
    std::string id;
    std::shared_ptr<const sdk::status::Trend> trend;
  };
  // The accepted tags by channel, in acceptance order; empty until init()
  // has run.
  std::vector<TagTrend> trends() const;
  const models::Device& device() const { return device_; }

  // The steps of the task, open for tests.
  void startService();
  sdk::Error init();
  void readFromBroadcasting2();
  void add2Codes(std::string code);
  void batchSend(Clock::time_point ts, const std::vector<VData>& data);

  // At most one note of an incomplete batch per device in this time.
  static constexpr std::chrono::seconds kIncompleteNoteWindow{5};

  const Chan2Tag& chan2tag() const { return chan2tag_; }
  std::int64_t maxChanNum() const { return maxChanNum_; }

 private:
  struct Counters {
    std::atomic<std::uint64_t> datagrams{0}, packetsParsed{0}, parseFailures{0}, replyCodes{0},
        batchesDropped{0}, batchesIncomplete{0}, readErrors{0};
    SenderCounters sent;
    std::atomic<PipelineState> state{PipelineState::Created};
  };
  static void bump(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

  void logError(const std::string& text);
  // logError for a device that cannot go on: the pipeline ends.
  void failThread(const sdk::Error& err);
  void refuseTag(const std::string& text);
  // Says once, for the device, when its uid can stand in no MQTT topic.
  void checkUid();
  // Makes the accepted tags' trends readable by other threads.
  void publishTrends();
  // Keeps the freshly opened link; closes it at once when stopped meanwhile.
  void setLink(const std::shared_ptr<Link>& link);
  std::shared_ptr<Link> link() const;
  void pause();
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
  // A warning for the platform and the console, with the uid on the line.
  void warnBoth(const std::string& text);
  // False when the sender cannot run: the read loop ends.
  bool handOff(Batch batch);
  // Waiting batches were dropped (by this read loop, or by another device's
  // to keep the shared budget).
  void noteDropped(std::size_t batches);
  void noteIncomplete(const Batcher& batcher);

  models::Device device_;
  sdk::App& app_;
  const PipelineOptions opts_;

  // Written by the task before the sender starts, only read afterwards.
  Chan2Tag chan2tag_;
  std::int64_t maxChanNum_ = 0;

  // Never held while reading the link. stopCv_ also tells waitFinished()
  // that the task ended.
  mutable sdk::Mutex mu_;
  sdk::CondVar stopCv_;
  std::shared_ptr<Link> udpConn_ GUARDED_BY(mu_);
  std::vector<TagTrend> trends_ GUARDED_BY(mu_);
  std::vector<std::string> codes_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;

  Counters counters_;
  sdk::console::RepeatLimiter warnings_{kWarningBurst, kWarningWindow};
  sdk::console::RepeatLimiter incompleteNotes_{1, kIncompleteNoteWindow};
  Sender out_;
  BatchQueue queue_;
  std::thread task_;
  std::atomic<bool> taskDone_{true};
};

}  // namespace service
