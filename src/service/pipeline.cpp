/*
 * Runs one station from its tag check to the end of its sending. The task started by start() opens
 * the link, stops and restarts the broadcast, then loops: datagrams are parsed, batched and pushed
 * to the queue, whose sender drains it. A quiet station gets the start order again until data
 * comes. Other threads may close, query or send orders meanwhile; mu_ guards link_, stopped_ and
 * trends_ for them, and metrics() reads the counters relaxed. A blocked read ends early only when
 * the link is closed, so teardown closes first and joins afterwards.
 */
#include "service/pipeline.h"

#include <array>
#include <utility>

#include "sdk/core/console.h"
#include "service/tag_check.h"
#include "service/text_format.h"

namespace service {
namespace {

bool isClosedLink(const sdk::Error& e) {
  return e.is(sdk::ErrorCode::Closed);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

PointIdentity identityOf(const models::Device& d, const DeviceLog& log) {
  return PointIdentity{log.uid(), d.DeviceConfig.Settings.ModelID, d.Id, log.uidProblem().empty()};
}

}  // namespace

std::string_view stateName(PipelineState s) {
  switch (s) {
    case PipelineState::Created:
      return "created";
    case PipelineState::Starting:
      return "starting";
    case PipelineState::Reading:
      return "reading";
    case PipelineState::Silent:
      return "silent";
    case PipelineState::Ended:
      return "ended";
  }
  return "unknown";
}

// Shows exactly ten bytes in decimal, filling up with zeros: "$A" gives "[36 65 0 0 0 0 0 0 0 0]".
// A short datagram therefore looks the same as one that really ends in zero bytes.
std::string dumpHead(std::string_view datagram) {
  std::string out = "[";
  for (std::size_t i = 0; i < 10; ++i) {
    if (i > 0) out.push_back(' ');
    unsigned byte = i < datagram.size() ? static_cast<unsigned char>(datagram[i]) : 0u;
    out.append(std::to_string(byte));
  }
  out.push_back(']');
  return out;
}

// ---- pipeline ----

Pipeline::Pipeline(models::Device device, sdk::App& app, PipelineOptions opts)
    : device_(std::move(device)),
      opts_(std::move(opts)),
      log_(app, device_.Uid),
      out_(identityOf(device_, log_), app, counters_.sent),
      queue_(
          BatchQueue::Bounds{opts_.maxWaitingBatches, opts_.maxWaitingBytes, opts_.budget}, out_,
          [this](std::size_t n) { noteDropped(n); }, opts_.startThread) {}

Pipeline::~Pipeline() {
  // The link must be closed before the join, or a task blocked in a read would never end. The
  // queue is joined second because the task still calls into it until its last steps.
  shutdown();
  if (task_.joinable()) task_.join();
  queue_.join();
}

void Pipeline::start() {
  // Cleared before the thread exists; done afterwards, it could overwrite the true of a task that
  // ended at once.
  taskDone_.store(false);
  // The task ends on close(), not on its stop token: closing the link is
  // what cuts a blocked read or a reply wait short.
  sdk::Error err = opts_.startThread(task_, [this](const std::stop_token&) {
    startService();
    // No batch comes after the read loop: the sender sends what waits and ends.
    queue_.finish();
    {
      // The flag changes under mu_ so that waitFinished() cannot test it, miss the notification
      // and then sleep until its deadline.
      sdk::MutexLock lk(mu_);
      taskDone_.store(true);
    }
    stopCv_.notifyAll();
  });
  if (!err) return;
  // This device fails alone; the others run.
  queue_.finish();
  // No task runs that could set the flag, and without it finished() would stay false.
  taskDone_.store(true);
  endWithError(err);
}

void Pipeline::endWithError(const sdk::Error& err) {
  counters_.state.store(PipelineState::Ended, std::memory_order_relaxed);
  log_.error(" start pipeline failed: " + err.text());
}

sdk::Error Pipeline::close() {
  std::shared_ptr<Link> l;
  {
    // stopped_ is set and link_ read in one critical section, the counterpart of setLink(). The
    // link is closed after mu_ is released.
    sdk::MutexLock lk(mu_);
    stopped_ = true;
    l = link_;
  }
  stopCv_.notifyAll();
  if (!l) return {};
  sdk::Error err = l->close();
  // An already closed link counts as success, so close() may be called repeatedly.
  if (isClosedLink(err)) return {};
  return err;
}

void Pipeline::shutdown() {
  queue_.abandon();
  (void)close();
}

bool Pipeline::finished() const {
  // Reading can be over while the sender still works through waiting batches; both must have
  // ended.
  return taskDone_.load() && queue_.done();
}

bool Pipeline::waitFinished(std::chrono::steady_clock::time_point deadline) {
  {
    // One deadline covers both waits: the queue gets only the time that the task left over.
    sdk::MutexLock lk(mu_);
    if (!stopCv_.waitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return taskDone_.load(); })) {
      return false;
    }
  }
  return queue_.waitDone(deadline);
}

std::shared_ptr<Link> Pipeline::link() const {
  sdk::MutexLock lk(mu_);
  return link_;
}

// Settles the race with close(): if close() came first it found no link, and stopped_ makes this
// call close the new one; if it comes later it finds link_ set. Either way the link gets closed.
void Pipeline::setLink(const std::shared_ptr<Link>& l) {
  bool closeNow;
  {
    sdk::MutexLock lk(mu_);
    link_ = l;
    closeNow = stopped_;
  }
  if (closeNow) (void)l->close();
}

sdk::Error Pipeline::sendOrder(std::string_view order) {
  // The shared pointer keeps the link alive during the send. The result tells only whether there
  // was a link, because execOrder() does not report a failed send.
  std::shared_ptr<Link> l = link();
  if (!l) return sdk::Error("device not connected");
  execOrder(*l, order);
  return {};
}

sdk::Error Pipeline::sendQueryOrders() {
  std::shared_ptr<Link> l = link();
  if (!l) return sdk::Error("device not connected");
  execAllQOrders(*l);
  return {};
}

std::vector<std::string> Pipeline::codes() const {
  return codes_.list();
}

// Each counter is loaded on its own, so the values need not match one another: a datagram may
// already be counted while its packet is not yet among the parsed ones.
PipelineMetrics Pipeline::metrics() const {
  constexpr auto r = std::memory_order_relaxed;
  const Counters& c = counters_;
  PipelineMetrics m;
  m.datagrams = c.datagrams.load(r);
  m.packetsParsed = c.packetsParsed.load(r);
  m.parseFailures = c.parseFailures.load(r);
  m.replyCodes = c.replyCodes.load(r);
  m.batchesSent = c.sent.batchesSent.load(r);
  m.batchesDropped = c.batchesDropped.load(r);
  m.batchesIncomplete = c.batchesIncomplete.load(r);
  m.readErrors = c.readErrors.load(r);
  m.pointsWritten = c.sent.pointsWritten.load(r);
  m.writeFailures = c.sent.writeFailures.load(r);
  m.state = c.state.load(r);
  // A closed link and a system that does not count drops both read as 0.
  if (auto l = link()) m.socketDrops = l->kernelDrops().value_or(0);
  return m;
}

sdk::Error Pipeline::init() {
  AcceptedTags accepted;
  // Tags are collected in a local first, so a failed check leaves tags_ as it was.
  if (sdk::Error err = acceptTags(device_, log_, accepted)) return err;
  tags_ = std::move(accepted.table);
  maxChanNum_ = accepted.maxChanNum;
  publishTrends();
  return {};
}

void Pipeline::publishTrends() {
  // The list is built without the lock, which is held only to swap it in. Channels count from 1 up
  // to and including kMaxChannel, and those without tags are skipped.
  std::vector<TagTrend> list;
  for (std::int64_t ch = 1; ch <= TagTable::kMaxChannel; ++ch) {
    const ChanTags* tags = tags_.find(ch);
    if (tags == nullptr) continue;
    for (const ChanTag& t : tags->tags) list.push_back(TagTrend{t.rec->tag().ID, t.trend});
  }
  sdk::MutexLock lk(mu_);
  trends_ = std::move(list);
}

std::vector<Pipeline::TagTrend> Pipeline::trends() const {
  sdk::MutexLock lk(mu_);
  return trends_;
}

// Blocks for as long as the station is read. The failures of init and connect are logged here, and
// every path falls through to the Ended state at the bottom.
void Pipeline::startService() {
  counters_.state.store(PipelineState::Starting, std::memory_order_relaxed);
  const std::string& uid = log_.uid();
  if (sdk::Error err = init()) {
    log_.error(" pipeline init failed:" + err.text());
  } else {
    const models::Settings& s = device_.DeviceConfig.Settings;
    std::string addr = format("%s:%lld", s.Addr.c_str(), static_cast<long long>(s.Port));
    sdk::Result<std::shared_ptr<Link>> conn = openLink(kStationNetwork, addr);
    if (conn.err) {
      log_.error(" get connection failed: " + conn.err.text());
    } else {
      // The link must be published before the restart: restartAndRead() fetches it through link(),
      // and close() needs it there to cut the exchanges short.
      setLink(conn.value);
      sdk::console::debug("Successfully get UDP connection for device:", uid);
      sdk::console::debug("Start reading data for device:", uid);
      restartAndRead();
      sdk::console::debug("Read data stopped and pipeline terminated, uid:", uid);
    }
  }
  counters_.state.store(PipelineState::Ended, std::memory_order_relaxed);
}

void Pipeline::pause() {
  sdk::MutexLock lk(mu_);
  // The predicate is tested before waiting too, so a stop that came earlier ends the pause at
  // once.
  stopCv_.waitFor(mu_, opts_.restartPause, [this]() REQUIRES(mu_) { return stopped_; });
}

void Pipeline::restartAndRead() {
  std::shared_ptr<Link> l = link();
  if (!l) return;
  // The stop only clears the way for the start; its outcome says little:
  // a station that already broadcasts answers it with a data packet (a
  // "failure"), and one already stopped may not answer at all. The start
  // that follows is what the pipeline depends on, and that one is checked.
  (void)stopBroadcastingData(*l, opts_.replyWait);
  pause();
  // Only a refusal is an error here. A station that stays silent, or a link closed meanwhile, goes
  // on to readLoop(), where the silence watch or the Closed error deals with it.
  if (sdk::Error err = startBroadcastingData(*l, opts_.replyWait)) {
    log_.consoleError(" start broadcasting data failed: ", err);
    log_.platformError("start broadcasting data failed:  " + err.text() + "\n");
    return;
  }
  counters_.state.store(PipelineState::Reading, std::memory_order_relaxed);
  readLoop(*l);
}

void Pipeline::readLoop(Link& l) {
  // One receive buffer and one packet for the whole loop: a packet's samples
  // move on only when it joins a batch.
  std::array<char, kReceiveBuffer> buf;
  VData packet;
  Batcher batcher(tags_, maxChanNum_);
  std::vector<Batch> ready;
  SilenceWatch watch(opts_.silenceLimit, opts_.restartEvery, SilenceWatch::Clock::now());
  for (;;) {
    bool timedOut = false;
    // The wait is bounded by the watch, so that silence is noticed even when no datagram ever
    // arrives.
    sdk::Result<std::size_t> r =
        l.read(buf.data(), buf.size(), watch.readLimit(SilenceWatch::Clock::now()), timedOut);
    if (r.err) {
      if (!readFailed(r.err)) return;
      // A failed read is no sign of life from the station, so it goes round without calling
      // heard().
      continue;
    }
    if (timedOut) {
      std::optional<std::size_t> reply = onQuiet(l, watch, buf.data(), buf.size());
      if (!reply) continue;
      // Data that answered the start order already lies in buf; with its size set it takes the
      // same path as a datagram read above.
      r.value = *reply;
    }
    // Any datagram ends the silence, even one that take() cannot parse.
    if (auto quiet = watch.heard(SilenceWatch::Clock::now())) noteRecovered(*quiet);
    if (!take(std::string_view(buf.data(), r.value), packet, batcher, ready)) return;
  }
}

// A station port that is closed answers every datagram with an ICMP error,
// each a failed read: the platform hears of the first few and then of a
// count a second. The closed link's error, the pipeline's last word after a
// stop, always goes out.
bool Pipeline::readFailed(const sdk::Error& err) {
  using Limiter = sdk::console::RepeatLimiter;
  bump(counters_.readErrors);
  const bool closed = isClosedLink(err);
  const Limiter::Outcome o =
      closed ? Limiter::Outcome{Limiter::Verdict::Write, 0} : warnings_.note("read UDP failed");
  // A closed link's verdict is Write, so a dropped message belongs to an open link and reading
  // goes on.
  if (o.verdict == Limiter::Verdict::Drop) return true;
  sdk::console::debug(Limiter::render(o, sdk::console::join("read UDP failed: ", err)));
  const std::string text = Limiter::render(o, "read UDP failed: " + err.text()) + "\n";
  log_.platformWarn(text);
  return !closed;
}

bool Pipeline::take(std::string_view datagram, VData& packet, Batcher& batcher,
                    std::vector<Batch>& ready) {
  bump(counters_.datagrams);
  // Parsing comes first; only what is no packet is tested for being a reply code. Neither case
  // ends the loop: false comes back only when a batch cannot be handed off.
  if (sdk::Error err = parseVData(datagram, packet)) {
    if (isReplyCode(datagram)) {
      bump(counters_.replyCodes);
      codes_.add(std::string(datagram));
    } else {
      bump(counters_.parseFailures);
      warnings_.warn("parse vdata failed", "parse vdata failed: ", err, dumpHead(datagram));
    }
    return true;
  }
  bump(counters_.packetsParsed);
  // The vector is reused between packets and still holds the moved-from batches of the last one.
  ready.clear();
  if (batcher.add(packet, ready)) noteIncomplete(batcher);
  for (Batch& b : ready) {
    if (!handOff(std::move(b))) return false;
  }
  return true;
}

// The exchange waits and resends as the first start did; a close() cuts
// its wait short, and the next read ends the loop.
std::optional<std::size_t> Pipeline::onQuiet(Link& l, SilenceWatch& watch, char* buf,
                                             std::size_t cap) {
  const auto now = SilenceWatch::Clock::now();
  // On Silence the warning goes out before the order is sent; a Retry sends the same order without
  // repeating it.
  switch (watch.due(now)) {
    case SilenceWatch::Due::Nothing:
      return std::nullopt;
    case SilenceWatch::Due::Silence:
      noteSilent(watch.quietFor(now));
      break;
    case SilenceWatch::Due::Retry:
      break;
  }
  Reply reply = awaitReply(l, kStartOrder, opts_.replyWait, buf, cap);
  // The clock is read afresh because the exchange takes time: with ReplyWait's defaults a silent
  // station costs 4 waits of 3 s, 12 s in all, and `now` would be that old.
  watch.retried(SilenceWatch::Clock::now());
  if (!reply.answered) {
    log_.debug("no reply to the start order:",
               reply.err ? reply.err.text() : std::string("none in time"));
    return std::nullopt;
  }
  const std::string_view datagram(buf, reply.size);
  if (refusesStart(datagram)) {
    noteRefused(watch);
    return std::nullopt;
  }
  // An acknowledgement is not yet data: the station stays silent until a
  // datagram comes of its own.
  VData probe;
  // Parsed only to tell data from an acknowledgement. Data is returned by its size and parsed
  // again in take(), which counts and batches it.
  if (parseVData(datagram, probe)) return std::nullopt;
  return reply.size;
}

void Pipeline::noteSilent(SilenceWatch::Clock::duration quiet) {
  counters_.state.store(PipelineState::Silent, std::memory_order_relaxed);
  log_.warn(
      format("station silent: nothing received for %.1f s, sending the start order again "
             "every %.1f s until data comes",
             seconds(quiet), seconds(opts_.restartEvery)));
}

void Pipeline::noteRecovered(SilenceWatch::Clock::duration quiet) {
  counters_.state.store(PipelineState::Reading, std::memory_order_relaxed);
  log_.warn(format("station recovered after %.1f s of silence", seconds(quiet)));
}

void Pipeline::noteRefused(SilenceWatch& watch) {
  // The first refusal is a warning for the platform, later ones only a console debug line. The
  // state stays Silent, since a refusal never reaches heard().
  if (!watch.firstRefusal()) {
    log_.debug("start order refused again with $E183!");
    return;
  }
  log_.warn(
      format("station silent: the start order was refused with $E183!, trying again every "
             "%.1f s",
             seconds(opts_.restartEvery)));
}

bool Pipeline::handOff(Batch batch) {
  sdk::Error err;
  (void)queue_.push(std::move(batch), &err);
  // Only an error set by push() stops the pipeline: false travels through take() to readLoop(),
  // which returns and lets the task finish.
  if (!err) return true;
  endWithError(err);
  return false;
}

void Pipeline::noteDropped(std::size_t batches) {
  // The queue calls this through the callback given to its constructor; fetch_add keeps the count
  // right whichever thread that is.
  counters_.batchesDropped.fetch_add(batches, std::memory_order_relaxed);
  warnings_.warn("sender falling behind",
                 "sender falling behind, dropped oldest batch, uid:", log_.uid());
}

void Pipeline::noteIncomplete(const Batcher& batcher) {
  bump(counters_.batchesIncomplete);
  auto outcome = incompleteNotes_.note("incomplete");
  // The batch is counted above even when its message is held back; the channel list is built only
  // for a message that goes out.
  if (outcome.verdict == sdk::console::RepeatLimiter::Verdict::Drop) return;
  std::string channels = "[";
  for (std::int64_t ch : batcher.missing()) {
    // The size exceeds 1 once a channel is in, so the space goes only between numbers: channels 3
    // and 7 give "[3 7]".
    if (channels.size() > 1) channels.push_back(' ');
    channels += std::to_string(ch);
  }
  channels.push_back(']');
  std::string text = sdk::console::RepeatLimiter::render(
      outcome, "batch handed on incomplete, tagged channels never arrived: " + channels);
  log_.warn(text);
}

}  // namespace service
