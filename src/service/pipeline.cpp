#include "service/pipeline.h"

#include <array>
#include <cstdio>
#include <utility>

#include "sdk/core/console.h"
#include "sdk/core/console_quote.h"
#include "sdk/core/topic.h"

namespace service {
namespace {

constexpr std::size_t kMaxCodes = 20;
constexpr std::string_view kClosedLink = "use of closed network connection";

bool isClosedLink(const sdk::Error& e) {
  return e && e.text().find(kClosedLink) != std::string::npos;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <class... A>
std::string format(const char* fmt, A... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// "3 to 6", or "10 to 16 and 1 to 3" for a window that wraps.
std::string windowText(std::int64_t start, std::int64_t channels) {
  std::int64_t last = start + channels - 1;
  auto range = [](std::int64_t a, std::int64_t b) {
    return std::to_string(a) + " to " + std::to_string(b);
  };
  if (last <= Chan2Tag::kMaxChannel) return range(start, last);
  return range(start, Chan2Tag::kMaxChannel) + " and " + range(1, last - Chan2Tag::kMaxChannel);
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

bool inChannelWindow(std::int64_t num, std::int64_t start, std::int64_t channels) {
  std::int64_t last = start + channels - 1;
  if (last <= Chan2Tag::kMaxChannel) return num >= start && num <= last;
  return (num >= start && num <= Chan2Tag::kMaxChannel) ||
         (num >= 1 && num <= last - Chan2Tag::kMaxChannel);
}

// ---- pipeline ----

pipeline::pipeline(models::Device device, sdk::App& app, PipelineOptions opts)
    : device_(std::move(device)),
      app_(app),
      opts_(std::move(opts)),
      out_(chan2tag_, PointIdentity{device_.Uid, device_.DeviceConfig.Settings.ModelID, device_.Id},
           app_, counters_.sent, [this] { return queue_.abandoned(); }),
      queue_(
          BatchQueue::Bounds{opts_.maxWaitingBatches, opts_.maxWaitingBytes, opts_.budget},
          [this](Batch&& b) { out_.send(b.ts, b.data); }, [this](std::size_t n) { noteDropped(n); },
          opts_.startThread) {}

void pipeline::batchSend(Clock::time_point ts, const std::vector<VData>& data) {
  out_.send(ts, data);
}

pipeline::~pipeline() {
  shutdown();
  if (task_.joinable()) task_.join();
  queue_.join();
}

void pipeline::start() {
  taskDone_.store(false);
  sdk::Error err = opts_.startThread(task_, [this] {
    startService();
    // No batch comes after the read loop: the sender sends what waits and ends.
    queue_.finish();
    {
      sdk::MutexLock lk(mu_);
      taskDone_.store(true);
    }
    stopCv_.notifyAll();
  });
  if (!err) return;
  // This device fails alone; the others run.
  queue_.finish();
  taskDone_.store(true);
  failThread(err);
}

void pipeline::failThread(const sdk::Error& err) {
  counters_.state.store(PipelineState::Ended, std::memory_order_relaxed);
  logError(" start pipeline failed: " + err.text());
}

sdk::Error pipeline::close() {
  std::shared_ptr<Link> l;
  {
    sdk::MutexLock lk(mu_);
    stopped_ = true;
    l = udpConn_;
  }
  stopCv_.notifyAll();
  if (!l) return {};
  sdk::Error err = l->close();
  if (isClosedLink(err)) return {};
  return err;
}

void pipeline::shutdown() {
  queue_.abandon();
  (void)close();
}

bool pipeline::finished() const {
  return taskDone_.load() && queue_.done();
}

bool pipeline::waitFinished(std::chrono::steady_clock::time_point deadline) {
  {
    sdk::MutexLock lk(mu_);
    if (!stopCv_.waitUntil(mu_, deadline, [this] { return taskDone_.load(); })) return false;
  }
  return queue_.waitDone(deadline);
}

std::shared_ptr<Link> pipeline::link() const {
  sdk::MutexLock lk(mu_);
  return udpConn_;
}

void pipeline::setLink(const std::shared_ptr<Link>& l) {
  bool closeNow;
  {
    sdk::MutexLock lk(mu_);
    udpConn_ = l;
    closeNow = stopped_;
  }
  if (closeNow) (void)l->close();
}

sdk::Error pipeline::sendOrder(std::string_view order) {
  std::shared_ptr<Link> l = link();
  if (!l) return sdk::Error("device not connected");
  execOrder(*l, order);
  return {};
}

sdk::Error pipeline::sendQueryOrders() {
  std::shared_ptr<Link> l = link();
  if (!l) return sdk::Error("device not connected");
  execAllQOrders(*l);
  return {};
}

std::vector<std::string> pipeline::codes() const {
  sdk::MutexLock lk(mu_);
  return codes_;
}

void pipeline::add2Codes(std::string code) {
  sdk::MutexLock lk(mu_);
  codes_.push_back(std::move(code));
  if (codes_.size() > kMaxCodes) codes_.erase(codes_.begin(), codes_.end() - kMaxCodes);
}

PipelineMetrics pipeline::metrics() const {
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
  if (auto l = link()) m.socketDrops = l->kernelDrops().value_or(0);
  return m;
}

// Texts for the platform carry names from the configuration and link
// errors; they are cut as console lines are.
void pipeline::logError(const std::string& text) {
  app_.LogError(device_.Uid, sdk::Value::makeString(sdk::console::clip(text)));
  sdk::console::error(device_.Uid, text);
}

void pipeline::refuseTag(const std::string& text) {
  app_.LogError(device_.Uid, sdk::Value::makeString(sdk::console::clip(text)));
  sdk::console::error(text);
}

sdk::Error pipeline::init() {
  const models::Settings& s = device_.DeviceConfig.Settings;
  std::int64_t n = s.Channels;
  std::int64_t start = s.StartChannel;
  if (n < 0 || n > Chan2Tag::kMaxChannel || start < 0 || start > Chan2Tag::kMaxChannel) {
    return sdk::Error(
        format("invalid channel or starting channel: channels=%lld, starting channel=%lld",
               static_cast<long long>(n), static_cast<long long>(start)));
  }
  if (start == 0) start = 1;
  if (n == 0) n = Chan2Tag::kMaxChannel;
  std::int64_t last = start + n - 1;
  maxChanNum_ = last > Chan2Tag::kMaxChannel ? Chan2Tag::kMaxChannel : last;
  chan2tag_ = Chan2Tag{};

  const std::string& uid = device_.Uid;
  checkUid();
  for (const models::Tag& tag : device_.DeviceConfig.Tags) {
    // The fixed refusal texts name neither the value nor the window: a
    // line of its own does.
    if (!inChannelWindow(tag.Num, start, n)) {
      refuseTag(format("deviceID=%s, tagID=%s num not in valid set not set", uid.c_str(),
                       tag.ID.c_str()));
      sdk::console::error(format(
          "deviceID=%s, tagID=%s: num %lld is outside the channel window %s "
          "(startChannel %lld, channels %lld)",
          uid.c_str(), tag.ID.c_str(), static_cast<long long>(tag.Num),
          windowText(start, n).c_str(), static_cast<long long>(start), static_cast<long long>(n)));
    } else if (tag.FreqScale == 0) {
      refuseTag(format("deviceID=%s, tagID=%s freqScale not set", uid.c_str(), tag.ID.c_str()));
      sdk::console::error(
          format("deviceID=%s, tagID=%s: freqScale 0 (or missing) on channel %lld: "
                 "the tag is refused; it must be 1 or more",
                 uid.c_str(), tag.ID.c_str(), static_cast<long long>(tag.Num)));
    } else if (const ChanTags* list = chan2tag_.find(tag.Num);
               list != nullptr && list->freqScale != tag.FreqScale) {
      refuseTag(
          format("deviceID=%s, same channel different freq scale, discarding tag2: "
                 "tag1:%s, tag2:%s",
                 uid.c_str(), list->tags.front().rec->tag().ID.c_str(), tag.ID.c_str()));
    } else {
      if (tag.FreqScale < 0) {
        // Accepted, as the rules say, but its channel's packets never make
        // a step, and a batch that ends on that channel sends nothing.
        sdk::console::error(
            format("deviceID=%s, tagID=%s: freqScale %lld on channel %lld is below 1: "
                   "the tag can never publish, and a batch ending on channel "
                   "%lld sends nothing",
                   uid.c_str(), tag.ID.c_str(), static_cast<long long>(tag.FreqScale),
                   static_cast<long long>(tag.Num), static_cast<long long>(tag.Num)));
      }
      chan2tag_.add(tag.Num, tag);
    }
  }
  sdk::console::debug("map chan2tag:", chan2tag_.dump());
  publishTrends();
  return {};
}

void pipeline::publishTrends() {
  std::vector<TagTrend> list;
  for (std::int64_t ch = 1; ch <= Chan2Tag::kMaxChannel; ++ch) {
    const ChanTags* tags = chan2tag_.find(ch);
    if (tags == nullptr) continue;
    for (const ChanTag& t : tags->tags) list.push_back(TagTrend{t.rec->tag().ID, t.trend});
  }
  sdk::MutexLock lk(mu_);
  trends_ = std::move(list);
}

std::vector<pipeline::TagTrend> pipeline::trends() const {
  sdk::MutexLock lk(mu_);
  return trends_;
}

void pipeline::checkUid() {
  std::string why = sdk::topic::uidProblem(device_.Uid);
  if (why.empty()) return;
  std::string uid;
  sdk::console::appendQuoted(uid, device_.Uid);
  std::string consequence =
      device_.Uid.empty()
          ? "none of its points can be published"
          : "none of its points or platform log messages can be published over MQTT";
  sdk::console::error(
      format("deviceID=%s, uid=%s: the uid %s, so %s; its failed points are "
             "counted, not logged one by one",
             device_.Id.c_str(), uid.c_str(), why.c_str(), consequence.c_str()));
}

void pipeline::startService() {
  counters_.state.store(PipelineState::Starting, std::memory_order_relaxed);
  const std::string& uid = device_.Uid;
  if (sdk::Error err = init()) {
    logError(" pipeline init failed:" + err.text());
  } else {
    const models::Settings& s = device_.DeviceConfig.Settings;
    std::string addr = format("%s:%lld", s.Addr.c_str(), static_cast<long long>(s.Port));
    sdk::Result<std::shared_ptr<Link>> conn = getConn("udp4", addr);
    if (conn.err) {
      logError(" get connection failed: " + conn.err.text());
    } else {
      setLink(conn.value);
      sdk::console::debug("Successfully get UDP connection for device:", uid);
      sdk::console::debug("Start reading data for device:", uid);
      readFromBroadcasting2();
      sdk::console::debug("Read data stopped and pipeline terminated, uid:", uid);
    }
  }
  counters_.state.store(PipelineState::Ended, std::memory_order_relaxed);
}

void pipeline::pause() {
  sdk::MutexLock lk(mu_);
  stopCv_.waitFor(mu_, opts_.restartPause, [this]() REQUIRES(mu_) { return stopped_; });
}

void pipeline::readFromBroadcasting2() {
  std::shared_ptr<Link> l = link();
  if (!l) return;
  (void)stopBroadcastingData(*l, opts_.replyWait);
  pause();
  if (sdk::Error err = startBroadcastingData(*l, opts_.replyWait)) {
    sdk::console::error(device_.Uid, " start broadcasting data failed: ", err);
    app_.LogError(device_.Uid,
                  sdk::Value::makeString("start broadcasting data failed:  " + err.text() + "\n"));
    return;
  }
  counters_.state.store(PipelineState::Reading, std::memory_order_relaxed);
  readLoop(*l);
}

void pipeline::readLoop(Link& l) {
  // One receive buffer and one packet for the whole loop: a packet's samples
  // move on only when it joins a batch.
  std::array<char, kReceiveBuffer> buf;
  VData packet;
  Batcher batcher(chan2tag_, maxChanNum_);
  std::vector<Batch> ready;
  SilenceWatch watch(opts_.silenceLimit, opts_.restartEvery, SilenceWatch::Clock::now());
  for (;;) {
    bool timedOut = false;
    sdk::Result<std::size_t> r =
        l.read(buf.data(), buf.size(), watch.readLimit(SilenceWatch::Clock::now()), timedOut);
    if (r.err) {
      if (!readFailed(r.err)) return;
      continue;
    }
    if (timedOut) {
      std::optional<std::size_t> reply = onQuiet(l, watch, buf.data(), buf.size());
      if (!reply) continue;
      r.value = *reply;
    }
    if (auto quiet = watch.heard(SilenceWatch::Clock::now())) noteRecovered(*quiet);
    if (!take(std::string_view(buf.data(), r.value), packet, batcher, ready)) return;
  }
}

// A station port that is closed answers every datagram with an ICMP error,
// each a failed read: the platform hears of the first few and then of a
// count a second. The closed link's error, the pipeline's last word after a
// stop, always goes out.
bool pipeline::readFailed(const sdk::Error& err) {
  using Limiter = sdk::console::RepeatLimiter;
  bump(counters_.readErrors);
  const bool closed = isClosedLink(err);
  const Limiter::Outcome o =
      closed ? Limiter::Outcome{Limiter::Verdict::Write, 0} : warnings_.note("read UDP failed");
  if (o.verdict == Limiter::Verdict::Drop) return true;
  sdk::console::debug(Limiter::render(o, sdk::console::join("read UDP failed: ", err)));
  const std::string text = Limiter::render(o, "read UDP failed: " + err.text()) + "\n";
  app_.LogWarn(device_.Uid, sdk::Value::makeString(text));
  return !closed;
}

bool pipeline::take(std::string_view datagram, VData& packet, Batcher& batcher,
                    std::vector<Batch>& ready) {
  bump(counters_.datagrams);
  if (sdk::Error err = parseVData(datagram, packet)) {
    if (isReplyCode(datagram)) {
      bump(counters_.replyCodes);
      add2Codes(std::string(datagram));
    } else {
      bump(counters_.parseFailures);
      warnings_.warn("parse vdata failed", "parse vdata failed: ", err, dumpHead(datagram));
    }
    return true;
  }
  bump(counters_.packetsParsed);
  ready.clear();
  if (batcher.add(packet, ready)) noteIncomplete(batcher);
  for (Batch& b : ready) {
    if (!handOff(std::move(b))) return false;
  }
  return true;
}

// The exchange waits and resends as the first start did; a close() cuts
// its wait short, and the next read ends the loop.
std::optional<std::size_t> pipeline::onQuiet(Link& l, SilenceWatch& watch, char* buf,
                                             std::size_t cap) {
  const auto now = SilenceWatch::Clock::now();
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
  watch.retried(SilenceWatch::Clock::now());
  if (!reply.answered) {
    sdk::console::debug(device_.Uid, "no reply to the start order:",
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
  if (parseVData(datagram, probe)) return std::nullopt;
  return reply.size;
}

void pipeline::noteSilent(SilenceWatch::Clock::duration quiet) {
  counters_.state.store(PipelineState::Silent, std::memory_order_relaxed);
  warnBoth(
      format("station silent: nothing received for %.1f s, sending the start order again "
             "every %.1f s until data comes",
             seconds(quiet), seconds(opts_.restartEvery)));
}

void pipeline::noteRecovered(SilenceWatch::Clock::duration quiet) {
  counters_.state.store(PipelineState::Reading, std::memory_order_relaxed);
  warnBoth(format("station recovered after %.1f s of silence", seconds(quiet)));
}

void pipeline::noteRefused(SilenceWatch& watch) {
  if (!watch.firstRefusal()) {
    sdk::console::debug(device_.Uid, "start order refused again with $E183!");
    return;
  }
  warnBoth(
      format("station silent: the start order was refused with $E183!, trying again every "
             "%.1f s",
             seconds(opts_.restartEvery)));
}

void pipeline::warnBoth(const std::string& text) {
  app_.LogWarn(device_.Uid, sdk::Value::makeString(text));
  sdk::console::warn(text, "uid:", device_.Uid);
}

bool pipeline::handOff(Batch batch) {
  sdk::Error err;
  (void)queue_.push(std::move(batch), &err);
  if (!err) return true;
  failThread(err);
  return false;
}

void pipeline::noteDropped(std::size_t batches) {
  counters_.batchesDropped.fetch_add(batches, std::memory_order_relaxed);
  warnings_.warn("sender falling behind",
                 "sender falling behind, dropped oldest batch, uid:", device_.Uid);
}

void pipeline::noteIncomplete(const Batcher& batcher) {
  bump(counters_.batchesIncomplete);
  auto outcome = incompleteNotes_.note("incomplete");
  if (outcome.verdict == sdk::console::RepeatLimiter::Verdict::Drop) return;
  std::string channels = "[";
  for (std::int64_t ch : batcher.missing()) {
    if (channels.size() > 1) channels.push_back(' ');
    channels += std::to_string(ch);
  }
  channels.push_back(']');
  std::string text = sdk::console::RepeatLimiter::render(
      outcome, "batch handed on incomplete, tagged channels never arrived: " + channels);
  warnBoth(text);
}

}  // namespace service
