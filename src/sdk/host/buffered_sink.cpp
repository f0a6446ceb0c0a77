// The buffer between the data path and the brokers. Senders decide under no
// lock of ours: straight to the broker while the store is empty and the
// broker up, else to the store. The store counts the segment being sent
// until it is released, so nothing overtakes what is still on its way out.

#include "sdk/host/buffered_sink.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "sdk/core/console.h"
#include "sdk/core/log_limit.h"
#include "sdk/core/metrics.h"
#include "sdk/core/thread.h"
#include "sdk/publish/packed_point.h"
#include "sdk/publish/publish.h"

namespace sdk {
namespace {

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One limiter serves the write, sync and unpack warnings; a function-local static is built once
// even when senders and both threads reach it together.
console::RepeatLimiter& bufferWarnings() {
  static console::RepeatLimiter limiter(1, std::chrono::minutes(1));
  return limiter;
}

// Encoded messages of a batch, one buffer per thread, cleared, never shrunk.
struct Encoded {
  std::string bytes;
  // End offset in bytes of each message. This vector, points and kinds grow together, so index k
  // means the same message in all three.
  std::vector<std::size_t> ends;
  std::vector<std::size_t> points;  // the point of each message
  std::vector<buffer::Kind> kinds;  // of each message
  std::vector<buffer::Record> records;

  void clear() {
    bytes.clear();
    ends.clear();
    points.clear();
    kinds.clear();
    records.clear();
  }
  // False when the point is refused (its error in `err`).
  bool add(const Point& p, std::size_t index, Error& err) {
    // Set by the encoder. It decides the record's kind, and so whether addMessage must unpack the
    // body before it is sent again.
    bool packed = false;
    err = appendPackedPoint(p, bytes, packed);
    if (err) return false;
    ends.push_back(bytes.size());
    points.push_back(index);
    kinds.push_back(packed ? buffer::Kind::PackedData : buffer::Kind::Data);
    return true;
  }
  // Records over the bytes, once no more are added.
  std::span<const buffer::Record> seal(std::span<const Point> all) {
    records.clear();
    std::size_t at = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
      const Point& p = all[points[k]];
      records.push_back(buffer::Record{kinds[k], p.UnixTime, p.Uid,
                                       std::string_view(bytes).substr(at, ends[k] - at)});
      at = ends[k];
    }
    return records;
  }
};

// The reference stays this thread's one buffer, so the next call on the same thread wipes it.
// Records sealed from it must be used up before then.
Encoded& encodedScratch() {
  thread_local Encoded e;
  e.clear();
  return e;
}

}  // namespace

BufferedSink::BufferedSink(DataSink& inner, MqttClient* logs, BufferOptions opts,
                           std::unique_ptr<buffer::Store> store)
    : inner_(inner), logs_(logs), opts_(opts), store_(std::move(store)) {}

Result<std::unique_ptr<BufferedSink>> BufferedSink::open(DataSink& inner, MqttClient* logs,
                                                         std::unique_ptr<buffer::Store> store,
                                                         BufferOptions opts) {
  // The constructor is private, out of reach of make_unique.
  std::unique_ptr<BufferedSink> sink(new BufferedSink(inner, logs, opts, std::move(store)));
  // If only the second thread fails to start, returning destroys the sink, and its destructor
  // stops and joins the first.
  if (Error e = sink->startThreads()) return {nullptr, e};
  return {std::move(sink), {}};
}

BufferedSink::~BufferedSink() {
  stop();
}

Error BufferedSink::startThreads() {
  if (Error e = startThread(syncer_, [this] { syncLoop(); })) return e;
  return startThread(drainer_, [this] { drainLoop(); });
}

// May run again, as it does when the destructor follows an explicit stop: joinable() skips threads
// already joined or not started. The last sync comes after the joins, so neither thread is still
// at work on the store.
void BufferedSink::stop() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
    cv_.notifyAll();
  }
  if (syncer_.joinable()) syncer_.join();
  if (drainer_.joinable()) drainer_.join();
  (void)store_->sync();
}

void BufferedSink::wake() {
  MutexLock lk(mu_);
  woken_ = true;
  cv_.notifyAll();
}

// Returns false once stopping. The woken_ flag remembers a wake() that came while the drainer was
// busy, so the next wait ends at once; it is cleared here so that one wake ends one wait.
bool BufferedSink::waitFor(std::chrono::milliseconds d) {
  MutexLock lk(mu_);
  cv_.waitFor(mu_, d, [this]() REQUIRES(mu_) { return stopping_ || woken_; });
  woken_ = false;
  return !stopping_;
}

// ---- the senders' side -----------------------------------------------------

void BufferedSink::keep(std::span<const buffer::Record> records) {
  if (records.empty()) return;
  if (Error e = store_->append(records)) {
    bufferWarnings().warn("buffer write", "buffer: cannot write,", e);
  }
}

// Handles only as many points as there are error slots. An empty error afterwards means published
// or handed to the buffer; a point that cannot be encoded keeps its error and is not stored.
BatchOutcome BufferedSink::writeBatch(std::span<const Point> points, std::span<Error> errors) {
  if (errors.size() < points.size()) points = points.first(errors.size());
  BatchOutcome out;
  Encoded& enc = encodedScratch();
  // Both must hold: with anything still in the store, a direct send would overtake older points.
  if (store_->empty() && inner_.up()) {
    out = inner_.writeBatch(points, errors);
    if (out.failed == 0) return out;
    // What the broker did not take waits on disk; refused points fail to
    // encode again and keep their error.
    for (std::size_t i = 0; i < points.size(); ++i) {
      Error again;
      if (errors[i] && enc.add(points[i], i, again)) errors[i] = {};
    }
    // Points handed to the buffer no longer count as failed. Say 10 points come back with 3
    // errors, 2 failed and 1 refused: the 2 encode again, failed drops to 0 and buffered rises by
    // 2.
    out.failed -= enc.points.size();
  } else {
    for (std::size_t i = 0; i < points.size(); ++i) {
      errors[i] = {};
      if (!enc.add(points[i], i, errors[i])) ++out.refused;
    }
  }
  out.buffered += enc.points.size();
  keep(enc.seal(points));
  return out;
}

// A batch of one. A point that went to the buffer gives no error, and refused may be null.
Error BufferedSink::write(const Point& point, bool* refused) {
  Error err;
  BatchOutcome o = writeBatch(std::span<const Point>(&point, 1), std::span<Error>(&err, 1));
  if (refused) *refused = o.refused > 0;
  return err;
}

void BufferedSink::sendLog(const std::string& topic, const std::string& payload) {
  // Returns only when the publish gave no error; in every other case the message falls through to
  // the store, behind what is already there.
  if (store_->empty() && logs_ && logs_->isConnected() && !logs_->publish(topic, payload)) return;
  const buffer::Record r{buffer::Kind::Log, unixMsNow(), topic, payload};
  keep(std::span<const buffer::Record>(&r, 1));
}

// ---- the threads -------------------------------------------------------------

void BufferedSink::syncLoop() {
  MutexLock lk(mu_);
  // The wait gives the predicate's value: false after a full syncEvery, which leads to a sync,
  // true when stopping, which ends the loop. A wake() meant for the drainer does not bring a sync
  // forward.
  while (!cv_.waitFor(mu_, opts_.syncEvery, [this]() REQUIRES(mu_) { return stopping_; })) {
    // The disk may be slow; holding mu_ through the sync would block wake(), stop() and the
    // drainer.
    lk.unlock();
    if (Error e = store_->sync()) bufferWarnings().warn("buffer sync", "buffer: cannot sync,", e);
    lk.lock();
  }
}

void BufferedSink::drainLoop() {
  for (;;) {
    {
      MutexLock lk(mu_);
      if (stopping_) break;
    }
    // After progress it goes straight on; it waits only when nothing could be sent or a broker
    // failed.
    if (drainStep()) continue;
    if (!waitFor(opts_.recheck)) break;
  }
  // What was not acknowledged stays on disk for the next start.
  endAll();
}

// Fills the window up to kResendDepth flights, then ends just the oldest, so the next call can
// begin another while the rest are still being acknowledged.
bool BufferedSink::drainStep() {
  while (flights_.size() < DataSink::kResendDepth) {
    Taken* t = nextToSend();
    if (!t) break;
    if (t->unsent.front().kind == buffer::Kind::Log) {
      // Another connection: the points before go first.
      if (!flights_.empty()) break;
      // sendLogs may release the segment behind t, so the loop asks nextToSend afresh and does not
      // use t again.
      if (!sendLogs(*t)) return false;
      continue;
    }
    if (!inner_.up()) break;
    beginFlight(*t);
  }
  if (flights_.empty()) return false;
  if (!endFlight()) return false;
  releaseSent();
  return true;
}

BufferedSink::Taken* BufferedSink::nextToSend() {
  releaseSent();
  for (;;) {
    for (const std::unique_ptr<Taken>& t : taken_) {
      // Tops up to one batch, counting records a failed send put back at the front. Those are
      // older than what the reader gives next, so order holds.
      buffer::Record r;
      while (t->unsent.size() < opts_.drainBatch && t->reader->next(r)) t->unsent.push_back(r);
      if (!t->unsent.empty()) return t.get();
    }
    // Enough segments are in hand. Null sends drainStep on to end a flight, which can free the
    // front one.
    if (taken_.size() > DataSink::kResendDepth) return nullptr;
    // Held by pointer so that its address stays put while taken_ changes: flights point back to
    // it.
    auto t = std::make_unique<Taken>();
    if (!store_->takeOldest(t->segment)) return nullptr;
    // takeOldest read every record through: no second checksum.
    t->reader = std::make_unique<buffer::SegmentReader>(t->segment.bytes, t->segment.records);
    taken_.push_back(std::move(t));
  }
}

// Segments at the front read to their end and wholly acknowledged.
void BufferedSink::releaseSent() {
  while (!taken_.empty()) {
    Taken& t = *taken_.front();
    if (t.flying > 0 || !t.unsent.empty()) return;
    buffer::Record r;
    // Only reading on shows whether the segment is finished. A record found this way is queued in
    // unsent, or it would be lost.
    if (t.reader->next(r)) {
      t.unsent.push_back(r);
      return;
    }
    store_->release(t.segment);
    taken_.pop_front();
  }
}

// Moves up to drainBatch data records from the front of t into a new flight, stopping at the first
// log message, which needs the other connection.
void BufferedSink::beginFlight(Taken& t) {
  // A deque leaves its other elements in place when one is added or removed at an end, so the
  // texts of flights under way do not move.
  flights_.push_back(Flight{&t, {}, {}});
  Flight& f = flights_.back();
  if (!spareTexts_.empty()) {
    f.text = std::move(spareTexts_.back());
    spareTexts_.pop_back();
  }
  f.text.clear();
  // Where each unpacked body ends in the text (npos for a body sent as it
  // is kept): the views are made once the text is whole.
  thread_local std::vector<std::size_t> ends;
  ends.clear();
  std::uint64_t unreadable = 0;
  while (!t.unsent.empty() && buffer::isData(t.unsent.front().kind) &&
         f.records.size() < opts_.drainBatch) {
    if (addMessage(f, t.unsent.front(), ends)) {
      f.records.push_back(t.unsent.front());
    } else {
      ++unreadable;
    }
    // Dropped from the queue even when unreadable, so that one bad record does not hold up those
    // behind it.
    t.unsent.pop_front();
  }
  if (unreadable > 0) store_->countUnreadable(unreadable);
  // No resend is begun for an empty flight, so the flight is taken back and endFlight will not
  // wait for it.
  if (f.records.empty()) {
    retire(f);
    flights_.pop_back();
    return;
  }
  thread_local std::vector<EncodedPoint> messages;
  messages.clear();
  std::size_t at = 0;
  for (std::size_t k = 0; k < f.records.size(); ++k) {
    const buffer::Record& r = f.records[k];
    // With ends {40, npos, 100} the first message is text bytes 0-39, the second the stored body
    // as it is, the third bytes 40-99. npos leaves the start offset alone.
    if (ends[k] == std::string::npos) {
      messages.push_back({r.address, r.body});
      continue;
    }
    messages.push_back({r.address, std::string_view(f.text).substr(at, ends[k] - at)});
    at = ends[k];
  }
  inner_.resendBegin(messages);
  ++t.flying;
}

bool BufferedSink::addMessage(Flight& f, const buffer::Record& r, std::vector<std::size_t>& ends) {
  if (r.kind != buffer::Kind::PackedData) {
    ends.push_back(std::string::npos);
    return true;
  }
  if (Error e = unpackPoint(r.body, f.text)) {
    bufferWarnings().warn("buffer unpack", "buffer: a data point cannot be read back, skipped,", e);
    return false;
  }
  ends.push_back(f.text.size());
  return true;
}

void BufferedSink::retire(Flight& f) {
  spareTexts_.push_back(std::move(f.text));
}

bool BufferedSink::endFlight() {
  Flight& f = flights_.front();
  Error err;
  // The count is taken as a prefix of the flight: the first so many records are done, the rest go
  // again. The min keeps the erase below within range.
  const std::size_t taken = std::min(inner_.resendEnd(err), f.records.size());
  replayed_.fetch_add(taken, std::memory_order_relaxed);
  --f.from->flying;
  if (taken == f.records.size()) {
    retire(f);
    flights_.pop_front();
    return true;
  }
  // Example: flights 1-4 and 5-8 from one segment, and the broker took 2. Records 3 and 4 stay in
  // the first flight; 5-8 go back to unsent first, then 3 and 4 before them, giving 3-8 in order.
  f.records.erase(f.records.begin(), f.records.begin() + static_cast<std::ptrdiff_t>(taken));
  // The later flights' records follow the failed one's; what of them the
  // broker took goes again (at least once, in order).
  for (std::size_t i = 1; i < flights_.size(); ++i) {
    // Each resendBegin needs its resendEnd, even when the result no longer matters. These records
    // are not added to replayed_, as they will be sent again.
    Error ignored;
    (void)inner_.resendEnd(ignored);
    --flights_[i].from->flying;
  }
  // Newest first, each at the front: the oldest ends up first.
  for (std::size_t i = flights_.size(); i-- > 0;) {
    const Flight& back = flights_[i];
    back.from->unsent.insert(back.from->unsent.begin(), back.records.begin(), back.records.end());
  }
  for (Flight& gone : flights_) retire(gone);
  flights_.clear();
  return false;
}

// Ends in any case: endFlight removes one flight on success and clears them all on failure.
void BufferedSink::endAll() {
  while (!flights_.empty()) (void)endFlight();
  releaseSent();
}

bool BufferedSink::sendLogs(Taken& t) {
  if (!logs_ || !logs_->isConnected()) return false;
  while (!t.unsent.empty() && t.unsent.front().kind == buffer::Kind::Log) {
    const buffer::Record& r = t.unsent.front();
    // A message leaves the queue only after its publish gave no error; on failure it stays at the
    // front for the next try.
    if (logs_->publish(std::string(r.address), std::string(r.body))) return false;
    t.unsent.pop_front();
  }
  releaseSent();
  return true;
}

// ---- what operators see ------------------------------------------------------

void BufferedSink::renderMetrics(std::string& out) const {
  // One snapshot for all the store's figures, so that they belong together; the replayed count is
  // the sink's own.
  const buffer::StoreStats s = stats();
  metrics::appendHeader(out, "station_driver_buffer_points", "gauge",
                        "Data points held in the on-disk buffer.");
  metrics::appendSample(out, "station_driver_buffer_points", "", s.points);
  metrics::appendHeader(out, "station_driver_buffer_bytes", "gauge",
                        "Bytes the on-disk buffer takes (points and platform log messages).");
  metrics::appendSample(out, "station_driver_buffer_bytes", "", s.bytes);
  metrics::appendHeader(out, "station_driver_buffer_oldest_point_age_seconds", "gauge",
                        "Age of the oldest message in the buffer (0 when it is empty).");
  metrics::appendSample(out, "station_driver_buffer_oldest_point_age_seconds", "",
                        oldestAgeSeconds(s));
  metrics::appendHeader(out, "station_driver_buffer_dropped_points_total", "counter",
                        "Data points the buffer dropped, oldest first, when full.");
  metrics::appendSample(out, "station_driver_buffer_dropped_points_total", "", s.droppedPoints);
  metrics::appendHeader(out, "station_driver_buffer_replayed_points_total", "counter",
                        "Data points sent from the buffer.");
  metrics::appendSample(out, "station_driver_buffer_replayed_points_total", "", replayedPoints());
}

std::uint64_t BufferedSink::oldestAgeSeconds(const buffer::StoreStats& s) {
  if (s.messages == 0) return 0;
  // The wall clock can be set back, making the age negative; that reads as 0. Part seconds are
  // cut: 1999 ms gives 1.
  const std::int64_t age = unixMsNow() - s.oldestMs;
  return age > 0 ? static_cast<std::uint64_t>(age / 1000) : 0;
}

}  // namespace sdk
