// The acquisition pipeline: channel windows and tag checks, batch
// completion, the code history, and the read loop against a stand-in
// station on the loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/batch.h"
#include "service/batch_budget.h"
#include "service/batch_queue.h"
#include "service/code_history.h"
#include "service/data.h"
#include "service/device_log.h"
#include "service/pipeline.h"
#include "service/silence.h"
#include "service/tag_check.h"
#include "support/recording_app.h"
#include "support/udp_peer.h"

using service::VData;

namespace {

models::Tag tag(std::string id, std::int64_t num, std::int64_t freqScale = 1) {
  models::Tag t;
  t.ID = std::move(id);
  t.Num = num;
  t.FreqScale = freqScale;
  return t;
}

models::Device device(std::int64_t channels, std::int64_t start, std::vector<models::Tag> tags) {
  models::Device d;
  d.Id = "dev-1";
  d.Uid = "uid-1";
  d.DeviceConfig.Settings.Addr = "127.0.0.1";
  d.DeviceConfig.Settings.Channels = channels;
  d.DeviceConfig.Settings.StartChannel = start;
  d.DeviceConfig.Tags = std::move(tags);
  return d;
}

std::vector<std::string> errorTexts(const sdtest::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& l : app.logs("error")) out.push_back(l.text);
  return out;
}

// The device's configuration check, as the pipeline's task makes it first.
struct Checked {
  Checked(const models::Device& d, sdtest::RecordingApp& app) : log(app, d.Uid) {
    error = service::acceptTags(d, log, tags);
  }
  service::DeviceLog log;
  service::AcceptedTags tags;
  sdk::Error error;
};

// Runs the pipeline's task to its end.
void runToEnd(service::Pipeline& p) {
  p.start();
  ASSERT_TRUE(p.waitFinished(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// ---- channel windows and tags ----

TEST(Init, ChannelWindows) {
  struct Case {
    std::int64_t channels, start;
    std::int64_t maxChanNum;
    std::set<std::int64_t> window;
  } cases[] = {
      {0, 0, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {4, 3, 6, {3, 4, 5, 6}},
      {10, 10, 16, {10, 11, 12, 13, 14, 15, 16, 1, 2, 3}},
      {16, 16, 16, {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {1, 16, 16, {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channels " << c.channels << " start " << c.start);
    std::vector<models::Tag> tags;
    for (std::int64_t n = -1; n <= 17; ++n) tags.push_back(tag("t" + std::to_string(n), n));
    sdtest::RecordingApp app;
    Checked p(device(c.channels, c.start, tags), app);
    ASSERT_FALSE(p.error);
    EXPECT_EQ(p.tags.maxChanNum, c.maxChanNum);
    std::vector<std::string> wantRefused;
    for (std::int64_t n = -1; n <= 17; ++n) {
      bool in = c.window.count(n) > 0;
      EXPECT_EQ(p.tags.table.find(n) != nullptr, in) << "channel " << n;
      if (!in) {
        wantRefused.push_back("deviceID=uid-1, tagID=t" + std::to_string(n) +
                              " num not in valid set not set");
      }
    }
    EXPECT_EQ(p.tags.table.size(), c.window.size());
    EXPECT_EQ(errorTexts(app), wantRefused);
  }
}

TEST(Init, ChannelSettingsOutOfRangeFail) {
  struct Case {
    std::int64_t channels, start;
    const char* text;
  } cases[] = {
      {17, 0, "invalid channel or starting channel: channels=17, starting channel=0"},
      {-1, 3, "invalid channel or starting channel: channels=-1, starting channel=3"},
      {4, 17, "invalid channel or starting channel: channels=4, starting channel=17"},
      {4, -1, "invalid channel or starting channel: channels=4, starting channel=-1"},
  };
  for (const Case& c : cases) {
    sdtest::RecordingApp app;
    Checked p(device(c.channels, c.start, {tag("t", 1)}), app);
    EXPECT_EQ(p.error.text(), c.text);
  }
}

TEST(StartService, InitFailureGoesToThePlatformWithoutASpace) {
  sdtest::ConsoleCapture console(sdk::console::Level::Error);
  sdtest::RecordingApp app;
  service::Pipeline p(device(17, 0, {}), app);
  runToEnd(p);
  const char* text =
      " pipeline init failed:invalid channel or starting channel: channels=17, starting channel=0";
  EXPECT_EQ(errorTexts(app), std::vector<std::string>{text});
  EXPECT_EQ(console.count(std::string("uid-1 ") + text), 1u);
  EXPECT_EQ(p.metrics().state, service::PipelineState::Ended);
}

TEST(StartService, UnopenableLinkIsReported) {
  sdtest::RecordingApp app;
  auto d = device(0, 0, {});
  d.DeviceConfig.Settings.Port = 70000;
  service::Pipeline p(d, app);
  runToEnd(p);
  auto errors = errorTexts(app);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(" get connection failed: resolve address failed: ", 0), 0u)
      << errors[0];
  EXPECT_EQ(p.sendOrder("$A1,!").text(), "device not connected");
}

TEST(Init, TagChecksOnOneChannel) {
  sdtest::RecordingApp app;
  Checked p(
      device(0, 0,
             {tag("a", 5, 1), tag("b", 5, 2), tag("c", 6, 2), tag("d", 6, 2), tag("z", 7, 0)}),
      app);
  ASSERT_FALSE(p.error);
  const service::ChanTags* five = p.tags.table.find(5);
  const service::ChanTags* six = p.tags.table.find(6);
  ASSERT_TRUE(five && six);
  ASSERT_EQ(five->tags.size(), 1u);
  EXPECT_EQ(five->tags[0].rec->tag().ID, "a");
  ASSERT_EQ(six->tags.size(), 2u);
  EXPECT_EQ(six->tags[0].rec->tag().ID, "c");
  EXPECT_EQ(six->tags[1].rec->tag().ID, "d");
  EXPECT_EQ(six->freqScale, 2);
  EXPECT_EQ(p.tags.table.find(7), nullptr);
  EXPECT_EQ(
      errorTexts(app),
      (std::vector<std::string>{
          "deviceID=uid-1, same channel different freq scale, discarding tag2: tag1:a, tag2:b",
          "deviceID=uid-1, tagID=z freqScale not set"}));
}

// The refusal texts are fixed; a line of its own gives the value and the
// window. A negative freqScale is accepted, as the rules say, but can
// never publish: it gets such a line too.
TEST(Init, TagsThatCanNeverPublishGetALineWithValueAndWindow) {
  sdtest::ConsoleCapture console(sdk::console::Level::Error);
  sdtest::RecordingApp app;
  Checked p(device(4, 3, {tag("out", 7), tag("zero", 4, 0), tag("neg", 5, -2), tag("ok", 6)}), app);
  ASSERT_FALSE(p.error);
  EXPECT_EQ(errorTexts(app),
            (std::vector<std::string>{"deviceID=uid-1, tagID=out num not in valid set not set",
                                      "deviceID=uid-1, tagID=zero freqScale not set"}));
  EXPECT_NE(p.tags.table.find(5), nullptr);
  for (const char* line : {
           "deviceID=uid-1, tagID=out: num 7 is outside the channel window 3 to 6 "
           "(startChannel 3, channels 4)",
           "deviceID=uid-1, tagID=zero: freqScale 0 (or missing) on channel 4: the tag is "
           "refused; it must be 1 or more",
           "deviceID=uid-1, tagID=neg: freqScale -2 on channel 5 is below 1: the tag can never "
           "publish, and a batch ending on channel 5 sends nothing",
       }) {
    EXPECT_EQ(console.count(line), 1u) << line;
  }
  EXPECT_EQ(console.count("tagID=ok"), 0u);

  // A window that wraps is named in its two parts.
  sdtest::ConsoleCapture wrapped(sdk::console::Level::Error);
  Checked w(device(10, 10, {tag("t5", 5)}), app);
  ASSERT_FALSE(w.error);
  EXPECT_EQ(wrapped.count("num 5 is outside the channel window 10 to 16 and 1 to 3 "
                          "(startChannel 10, channels 10)"),
            1u);
}

// ---- batches ----

VData packet(std::int64_t chan) {
  VData v;
  v.ChanNum = chan;
  v.pkgs = 1;
  v.data = {float(chan)};
  return v;
}

std::vector<std::int64_t> channelsOf(const service::Batch& b) {
  std::vector<std::int64_t> out;
  for (const VData& v : b.data) out.push_back(v.ChanNum);
  return out;
}

TEST(Batcher, CompletionRules) {
  service::TagTable map;
  map.add(1, tag("a", 1));
  map.add(2, tag("b", 2));
  using Chans = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    Chans arrivals;
    std::vector<Chans> batches;  // completed batches, in order
  } cases[] = {
      {"every tagged channel joined", {1, 2}, {{1, 2}}},
      {"highest channel completes whatever joined", {1, 8}, {{1}}},
      {"untagged channel neither joins nor completes", {3, 1, 3, 2}, {{1, 2}}},
      {"a channel twice is in the batch twice", {1, 1, 2}, {{1, 1, 2}}},
      {"highest channel alone completes an empty batch", {8, 8, 2, 1}, {{2, 1}}},
      {"batches follow each other", {2, 1, 1, 8, 2}, {{2, 1}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::Batcher batcher(map, 8);
    std::vector<Chans> got;
    std::vector<service::Batch> out;
    for (std::int64_t ch : c.arrivals) {
      VData p = packet(ch);
      EXPECT_FALSE(batcher.add(p, out));
    }
    for (const service::Batch& b : out) got.push_back(channelsOf(b));
    EXPECT_EQ(got, c.batches);
  }
}

TEST(Batcher, NoTaggedChannelsSendsNothing) {
  service::TagTable empty;
  service::Batcher batcher(empty, 16);
  std::vector<service::Batch> out;
  for (std::int64_t ch : {1, 5, 16}) {
    VData p = packet(ch);
    EXPECT_FALSE(batcher.add(p, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(batcher.pending(), 0u);
  }
}

TEST(Batcher, BatchTimeIsTakenAtTheFirstPacket) {
  service::TagTable map;
  map.add(1, tag("a", 1));
  map.add(2, tag("b", 2));
  service::Batcher batcher(map, 16);
  std::vector<service::Batch> out;
  auto before = service::Clock::now();
  VData first = packet(1);
  batcher.add(first, out);
  ASSERT_TRUE(out.empty());
  auto after = service::Clock::now();
  VData second = packet(2);
  batcher.add(second, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_GE(out[0].ts, before);
  EXPECT_LE(out[0].ts, after);
}

// A station serving channels 1 to 3 to a device tagged on 1 to 4: no batch
// ever completes, and at the bound each round is handed on by itself.
TEST(Batcher, AnOpenBatchAtItsBoundIsHandedOnRoundByRound) {
  service::TagTable map;
  for (std::int64_t ch = 1; ch <= 4; ++ch) map.add(ch, tag("t" + std::to_string(ch), ch));
  service::Batcher batcher(map, 8);
  const std::size_t rounds = service::Batcher::kMaxRounds;
  std::vector<service::Batch> out;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::int64_t ch : {1, 2, 3}) {
      VData p = packet(ch);
      ASSERT_FALSE(batcher.add(p, out));
    }
  }
  ASSERT_TRUE(out.empty());
  EXPECT_EQ(batcher.pending(), 3 * rounds);
  VData next = packet(1);
  ASSERT_TRUE(batcher.add(next, out));
  ASSERT_EQ(out.size(), rounds);
  for (std::size_t r = 0; r < rounds; ++r) {
    EXPECT_EQ(channelsOf(out[r]), (std::vector<std::int64_t>{1, 2, 3})) << r;
    if (r > 0) {
      EXPECT_GE(out[r].ts, out[r - 1].ts);
    }
  }
  EXPECT_EQ(batcher.missing(), std::vector<std::int64_t>{4});
  EXPECT_EQ(batcher.pending(), 1u);  // the packet that met the bound opens the next batch

  // The missing channel arriving before the bound completes the batch,
  // every round in it, as always.
  out.clear();
  for (std::int64_t ch : {2, 3, 1, 2, 3, 4}) {
    VData p = packet(ch);
    ASSERT_FALSE(batcher.add(p, out));
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(channelsOf(out[0]), (std::vector<std::int64_t>{1, 2, 3, 1, 2, 3, 4}));
}

// ---- the silence watch ----

TEST(SilenceWatch, SilenceThenRetriesUntilADatagramComes) {
  using Watch = service::SilenceWatch;
  using ms = std::chrono::milliseconds;
  const Watch::Clock::time_point t0{};
  Watch w(ms(500), ms(200), t0);
  EXPECT_EQ(w.readLimit(t0), ms(500));
  EXPECT_EQ(w.due(t0 + ms(499)), Watch::Due::Nothing);  // a read that ran out early
  // A datagram moves the limit on.
  EXPECT_EQ(w.heard(t0 + ms(300)), std::nullopt);
  EXPECT_EQ(w.readLimit(t0 + ms(400)), ms(400));
  EXPECT_EQ(w.readLimit(t0 + ms(900)), ms(0));  // never negative
  EXPECT_EQ(w.due(t0 + ms(800)), Watch::Due::Silence);
  EXPECT_TRUE(w.silent());
  EXPECT_EQ(w.quietFor(t0 + ms(800)), ms(500));
  // While silent: one exchange, then the pause before the next.
  w.retried(t0 + ms(1000));
  EXPECT_EQ(w.readLimit(t0 + ms(1000)), ms(200));
  EXPECT_EQ(w.due(t0 + ms(1100)), Watch::Due::Nothing);
  EXPECT_EQ(w.due(t0 + ms(1200)), Watch::Due::Retry);
  EXPECT_TRUE(w.firstRefusal());
  EXPECT_FALSE(w.firstRefusal());  // one line per silence
  // The first datagram ends the silence and says how long it lasted.
  EXPECT_EQ(w.heard(t0 + ms(1300)), Watch::Clock::duration(ms(1000)));
  EXPECT_FALSE(w.silent());
  EXPECT_EQ(w.readLimit(t0 + ms(1300)), ms(500));
  // A later silence says its first refusal again.
  EXPECT_EQ(w.due(t0 + ms(1800)), Watch::Due::Silence);
  EXPECT_TRUE(w.firstRefusal());
}

TEST(SilenceWatch, ReadLimitsRoundUp) {
  using Watch = service::SilenceWatch;
  const Watch::Clock::time_point t0{};
  Watch w(std::chrono::milliseconds(5), std::chrono::milliseconds(5), t0);
  EXPECT_EQ(w.readLimit(t0 + std::chrono::microseconds(4001)), std::chrono::milliseconds(1));
}

// ---- code history and dumps ----

TEST(Codes, HistoryKeepsTheLastTwenty) {
  service::CodeHistory p;
  for (int i = 1; i <= 21; ++i) p.add("$E" + std::to_string(i) + "!");
  auto codes = p.list();
  ASSERT_EQ(codes.size(), 20u);
  EXPECT_EQ(codes.front(), "$E2!");
  EXPECT_EQ(codes.back(), "$E21!");
}

TEST(DumpHead, ShortDatagramsReadAsZero) {
  EXPECT_EQ(service::dumpHead("$V"), "[36 86 0 0 0 0 0 0 0 0]");
  EXPECT_EQ(service::dumpHead(""), "[0 0 0 0 0 0 0 0 0 0]");
  EXPECT_EQ(service::dumpHead("\xff"
                              "123456789abc"),
            "[255 49 50 51 52 53 54 55 56 57]");
}

// ---- the sender queue ----

// The sender holds batch 1 until released, so the later pushes queue up.
struct HeldSender final : service::BatchSink {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool busy = false;
  std::vector<std::int64_t> sentIds;

  void send(const service::Batch& b, std::stop_token) override {
    std::unique_lock lk(mu);
    busy = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    sentIds.push_back(b.data.front().ChanNum);
  }
  bool waitBusy() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return busy; });
  }
  void releaseAll() {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
};

TEST(BatchQueue, DropsTheOldestWhenTheSenderFallsBehind) {
  // A batch of one packet with `samples` samples, its channel as its id.
  auto batch = [](std::int64_t id, std::size_t samples) {
    VData v = packet(id);
    v.data.assign(samples, 1.0f);
    return service::Batch{{}, {std::move(v)}};
  };
  const std::size_t small = service::bytesOf(batch(0, 10));
  const std::size_t big = service::bytesOf(batch(0, 1000));
  struct Push {
    std::int64_t id;
    std::size_t samples;
    std::size_t dropped;
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t maxBytes;
    std::vector<Push> pushes;  // after batch 1, which the sender holds
    std::vector<std::int64_t> sent;
  };
  const Case cases[] = {
      {"by count", 2, SIZE_MAX, {{2, 10, 0}, {3, 10, 0}, {4, 10, 1}}, {1, 3, 4}},
      {"by bytes", 100, 2 * small, {{2, 10, 0}, {3, 10, 0}, {4, 10, 1}}, {1, 3, 4}},
      // A big batch pushes out as many small ones as it needs.
      {"big after small", 100, big + small, {{2, 10, 0}, {3, 10, 0}, {4, 1000, 1}}, {1, 3, 4}},
      // A batch over the bound on its own is still queued, alone.
      {"one over the bound", 100, small, {{2, 10, 0}, {3, 1000, 1}, {4, 10, 1}}, {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSender held;
    service::BatchQueue q({c.capacity, c.maxBytes, nullptr}, held);
    EXPECT_EQ(q.push(batch(1, 10)), 0u);
    ASSERT_TRUE(held.waitBusy());
    for (const Push& p : c.pushes) EXPECT_EQ(q.push(batch(p.id, p.samples)), p.dropped) << p.id;
    held.releaseAll();
    q.finish();
    q.join();
    EXPECT_TRUE(q.done());
    EXPECT_EQ(held.sentIds, c.sent);
  }
}

// Devices behind one slow broker share one bound on what waits. Every
// queue's sender holds its batch 1, so what is pushed after it waits; all
// batches are the same size, the total is counted in batches. A queue's
// n-th batch has the id n.
TEST(BatchBudget, SharesTheTotalFairlyAcrossQueues) {
  auto batch = [](std::int64_t id) {
    VData v = packet(id);
    v.data.assign(10, 1.0f);
    return service::Batch{{}, {std::move(v)}};
  };
  const std::size_t size = service::bytesOf(batch(0));
  struct Push {
    std::size_t queue;
    int count;
  };
  struct Case {
    const char* name;
    std::size_t totalBatches;
    std::vector<Push> pushes;  // after each queue's batch 1
    std::vector<std::vector<std::int64_t>> sent;
    std::vector<std::size_t> dropped;
  };
  const Case cases[] = {
      // The fast device gives up its own oldest; the slow one keeps all.
      {"a fast device keeps within what the others leave",
       6,
       {{1, 2}, {0, 10}},
       {{1, 8, 9, 10, 11}, {1, 2, 3}},
       {6, 0}},
      // A device that took the whole total while alone gives back what is
      // beyond its share once another needs room, though it pushes no more.
      {"a quiet device over its share gives room",
       6,
       {{0, 6}, {1, 3}},
       {{1, 5, 6, 7}, {1, 2, 3, 4}},
       {3, 0}},
      // Three devices: the one furthest over its share gives up first
      // (device 1 when device 2 starts, then device 0).
      {"the largest gives up first",
       9,
       {{0, 6}, {1, 5}, {2, 3}},
       {{1, 5, 6, 7}, {1, 4, 5, 6}, {1, 2, 3, 4}},
       {3, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.sent.size();
    auto budget = std::make_shared<service::BatchBudget>(c.totalBatches * size);
    std::vector<std::unique_ptr<HeldSender>> held;
    std::vector<std::atomic<std::size_t>> dropped(n);
    std::vector<std::unique_ptr<service::BatchQueue>> queues;
    for (std::size_t q = 0; q < n; ++q) {
      held.push_back(std::make_unique<HeldSender>());
      HeldSender* h = held.back().get();
      queues.push_back(std::make_unique<service::BatchQueue>(
          service::BatchQueue::Bounds{1000, SIZE_MAX, budget}, *h,
          [&dropped, q](std::size_t k) { dropped[q] += k; }));
    }
    std::vector<std::int64_t> next(n, 1);
    for (std::size_t q = 0; q < n; ++q) {
      queues[q]->push(batch(next[q]++));
      ASSERT_TRUE(held[q]->waitBusy());
    }
    for (const Push& p : c.pushes) {
      for (int k = 0; k < p.count; ++k) {
        queues[p.queue]->push(batch(next[p.queue]++));
        EXPECT_LE(budget->used(), budget->total()) << "queue " << p.queue << " batch " << k;
      }
    }
    for (std::size_t q = 0; q < n; ++q) {
      held[q]->releaseAll();
      queues[q]->finish();
      queues[q]->join();
      EXPECT_EQ(held[q]->sentIds, c.sent[q]) << "queue " << q;
      EXPECT_EQ(dropped[q].load(), c.dropped[q]) << "queue " << q;
    }
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_EQ(budget->holders(), 0u);
  }
}

// ---- the read loop against a stand-in station ----

class ReadLoop : public ::testing::Test {
 protected:
  static service::PipelineOptions fast() {
    service::PipelineOptions o;
    o.restartPause = std::chrono::milliseconds(0);
    return o;
  }
  void start(std::vector<models::Tag> tags, std::int64_t channels = 2, std::int64_t first = 1,
             service::PipelineOptions o = fast()) {
    auto d = device(channels, first, std::move(tags));
    d.DeviceConfig.Settings.Port = station_.port();
    pipe_.emplace(std::move(d), app_, o);
    pipe_->start();
  }
  std::vector<std::string> warnTexts() const {
    std::vector<std::string> out;
    for (const auto& l : app_.logs("warn")) out.push_back(l.text);
    return out;
  }
  std::size_t warnsWith(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& t : warnTexts()) {
      if (t.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  sdtest::ConsoleCapture console_;
  sdtest::UdpPeer station_;
  sdtest::RecordingApp app_;
  std::optional<service::Pipeline> pipe_;
};

VData samples(std::int64_t chan, std::vector<float> data) {
  VData v;
  v.ChanNum = chan;
  v.interval = 0.001f;
  v.data = std::move(data);
  v.pkgs = static_cast<std::int64_t>(v.data.size());
  return v;
}

TEST_F(ReadLoop, PacketsBecomePointsAndCodesAreKept) {
  start({tag("a", 1), tag("b", 2)});
  ASSERT_TRUE(station_.answerRestart());
  station_.send("$E183!");
  station_.send("$E184");  // not framed: a parse warning, not a code
  station_.send(service::encodeVData(samples(1, {1, 2})));
  station_.send(service::encodeVData(samples(2, {3, 4})));
  ASSERT_TRUE(app_.waitForPoints(2));
  auto points = app_.points();
  ASSERT_EQ(points.size(), 2u);
  ASSERT_EQ(points[0].fields.size(), 2u);
  EXPECT_EQ(points[0].fields[0].value, 1);
  EXPECT_EQ(points[0].fields[1].value, 3);
  EXPECT_EQ(points[1].time - points[0].time, 1);

  EXPECT_EQ(pipe_->codes(), std::vector<std::string>{"$E183!"});
  ASSERT_TRUE(console_.waitFor("parse vdata failed:", 1));
  EXPECT_EQ(console_.count("parse vdata failed:  invalid VData format [36 69 49 56 52 0 0 0 0 0]"),
            1u);
  auto m = pipe_->metrics();
  EXPECT_EQ(m.state, service::PipelineState::Reading);
  EXPECT_EQ(m.datagrams, 4u);
  EXPECT_EQ(m.replyCodes, 1u);
  EXPECT_EQ(m.parseFailures, 1u);
  EXPECT_EQ(m.packetsParsed, 2u);

  EXPECT_FALSE(pipe_->close());
  ASSERT_TRUE(app_.waitForLogs("warn", 1));
  ASSERT_TRUE(console_.waitFor("Read data stopped and pipeline terminated, uid: uid-1", 1));
  auto warns = app_.logs("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].uid, "uid-1");
  EXPECT_EQ(warns[0].text.rfind("read UDP failed: ", 0), 0u);
  EXPECT_NE(warns[0].text.find("use of closed network connection"), std::string::npos);
  EXPECT_EQ(warns[0].text.back(), '\n');
  EXPECT_FALSE(pipe_->close());  // closing again is no error
}

TEST_F(ReadLoop, StationRefusingToBroadcastEndsThePipeline) {
  start({tag("a", 1)});
  ASSERT_TRUE(station_.answerRestart("$E184", "$E183!"));
  ASSERT_TRUE(app_.waitForLogs("error", 1));
  EXPECT_EQ(errorTexts(app_),
            std::vector<std::string>{"start broadcasting data failed:  start data broadcasting "
                                     "failed with code:  $E183!\n\n"});
  ASSERT_TRUE(console_.waitFor("Read data stopped and pipeline terminated", 1));
  EXPECT_EQ(console_.count("uid-1  start broadcasting data failed:  start data broadcasting"), 1u);
}

// The read loop publishes what a station without channel 4 sends, warns
// the platform once per few seconds, and counts each time.
TEST_F(ReadLoop, ATaggedChannelThatNeverArrivesCostsABoundedBatch) {
  start({tag("a", 1), tag("b", 2), tag("d", 4)}, 4);
  ASSERT_TRUE(station_.answerRestart());
  const std::size_t rounds = 3 * service::Batcher::kMaxRounds + 1;
  for (std::size_t r = 0; r < rounds; ++r) {
    const float x = static_cast<float>(r);
    station_.send(service::encodeVData(samples(1, {x})));
    station_.send(service::encodeVData(samples(2, {-x})));
  }
  // Three times at the bound: every round but the last, open one is sent.
  ASSERT_TRUE(app_.waitForPoints(rounds - 1));
  auto points = app_.points();
  for (std::size_t r = 0; r < points.size(); ++r) {
    ASSERT_EQ(points[r].fields.size(), 2u);
    EXPECT_EQ(points[r].fields[0].value, static_cast<double>(r));
  }
  // Counted before its rounds are handed on.
  EXPECT_EQ(pipe_->metrics().batchesIncomplete, 3u);
  auto warns = app_.logs("warn");
  ASSERT_GE(warns.size(), 1u);
  // A second note only when the three took more than the note window.
  EXPECT_LE(warns.size(), 2u);
  EXPECT_EQ(warns[0].text, "batch handed on incomplete, tagged channels never arrived: [4]");
  EXPECT_EQ(console_.count("batch handed on incomplete"), warns.size());
}

// A sender thread the system refuses ends this device only, with an error.
TEST_F(ReadLoop, ASenderThatCannotStartEndsThePipeline) {
  auto d = device(1, 1, {tag("a", 1)});
  d.DeviceConfig.Settings.Port = station_.port();
  service::PipelineOptions o;
  o.restartPause = std::chrono::milliseconds(0);
  int calls = 0;  // the task's own start, then the sender's on the first batch
  o.startThread = [&calls](std::jthread& t, std::function<void(std::stop_token)> body) {
    if (++calls == 2) return sdk::Error("cannot create thread: Resource temporarily unavailable");
    return sdk::startStoppableThread(t, std::move(body));
  };
  pipe_.emplace(std::move(d), app_, o);
  pipe_->start();
  ASSERT_TRUE(station_.answerRestart());
  station_.send(service::encodeVData(samples(1, {1})));
  ASSERT_TRUE(app_.waitForLogs("error", 1));
  EXPECT_EQ(errorTexts(app_), std::vector<std::string>{" start pipeline failed: cannot create "
                                                       "thread: Resource temporarily unavailable"});
  ASSERT_TRUE(console_.waitFor("Read data stopped and pipeline terminated", 1));
  EXPECT_EQ(pipe_->metrics().state, service::PipelineState::Ended);
  EXPECT_EQ(app_.writeCalls(), 0u);
}

// A stop order lost on the way is sent again after the reply wait.
TEST_F(ReadLoop, AStopOrderWithoutAReplyIsSentAgain) {
  auto d = device(1, 1, {tag("a", 1)});
  d.DeviceConfig.Settings.Port = station_.port();
  service::PipelineOptions o;
  o.restartPause = std::chrono::milliseconds(0);
  o.replyWait = {std::chrono::milliseconds(100), 3};
  pipe_.emplace(std::move(d), app_, o);
  pipe_->start();
  ASSERT_EQ(station_.receive(), "$A0,!");  // lost
  ASSERT_TRUE(station_.answerRestart());   // the second one is answered
  station_.send(service::encodeVData(samples(1, {5})));
  ASSERT_TRUE(app_.waitForPoints(1));
  EXPECT_EQ(app_.points()[0].fields[0].value, 5);
}

TEST_F(ReadLoop, CloseDuringTheSilentStopExchangeEndsPromptly) {
  // A long pause that close() must cut short; the station never answers.
  auto d = device(0, 0, {tag("a", 1)});
  d.DeviceConfig.Settings.Port = station_.port();
  service::PipelineOptions o;
  o.restartPause = std::chrono::hours(1);
  pipe_.emplace(std::move(d), app_, o);
  pipe_->start();
  ASSERT_EQ(station_.receive(), "$A0,!");
  EXPECT_FALSE(pipe_->close());
  ASSERT_TRUE(console_.waitFor("Read data stopped and pipeline terminated", 1));
  auto warns = app_.logs("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].text.find("use of closed network connection"), std::string::npos);
  pipe_.reset();  // joins
}

// ---- a station that falls silent ----

// Short periods: silent after 200 ms, a start order every 300 ms, each
// sent once more after 250 ms without a reply (long enough for this test's
// answers to come within the exchange on a loaded machine).
service::PipelineOptions silenceOptions() {
  service::PipelineOptions o;
  o.restartPause = std::chrono::milliseconds(0);
  o.silenceLimit = std::chrono::milliseconds(200);
  o.restartEvery = std::chrono::milliseconds(300);
  o.replyWait = {std::chrono::milliseconds(250), 1};
  return o;
}

// A station that reboots waits for a start order. The pipeline says once
// that it fell silent, sends the start order (with its resend) until data
// comes, takes data that comes as the reply as data, and says once that
// the station recovered.
TEST_F(ReadLoop, ASilentStationGetsTheStartOrderAgainUntilDataComes) {
  start({tag("a", 1)}, 1, 1, silenceOptions());
  ASSERT_TRUE(station_.answerRestart());
  station_.send(service::encodeVData(samples(1, {1})));
  ASSERT_TRUE(app_.waitForPoints(1));

  // The station is gone: the order, then its resend, go unanswered.
  ASSERT_EQ(station_.receive(), "$A1,!");
  ASSERT_EQ(station_.receive(), "$A1,!");
  EXPECT_EQ(pipe_->metrics().state, service::PipelineState::Silent);
  // Back, it acknowledges the next order without data yet: still silent,
  // so the order comes again.
  ASSERT_EQ(station_.receive(), "$A1,!");
  station_.send("$OK!");
  ASSERT_EQ(station_.receive(), "$A1,!");
  EXPECT_EQ(warnsWith("recovered"), 0u);
  // Data as the reply is data.
  station_.send(service::encodeVData(samples(1, {2})));
  ASSERT_TRUE(app_.waitForPoints(2));
  EXPECT_EQ(app_.points()[1].fields[0].value, 2);
  EXPECT_EQ(pipe_->metrics().datagrams, 2u);  // the "$OK!" was the exchange's

  // Silent again later: a new note, said before the order goes.
  ASSERT_EQ(station_.receive(), "$A1,!");
  auto warns = warnTexts();
  ASSERT_EQ(warns.size(), 3u);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(warns[i].rfind("station silent: nothing received for 0.", 0), 0u) << warns[i];
    EXPECT_NE(warns[i].find(" s, sending the start order again every 0.3 s until data comes"),
              std::string::npos)
        << warns[i];
  }
  EXPECT_EQ(warns[1].rfind("station recovered after ", 0), 0u) << warns[1];
  EXPECT_NE(warns[1].find(" s of silence"), std::string::npos) << warns[1];
  EXPECT_EQ(console_.count("station silent: nothing received for"), 2u);
  EXPECT_EQ(console_.count("station recovered after"), 1u);
  EXPECT_EQ(console_.count("uid: uid-1"), 3u);
  EXPECT_EQ(pipe_->metrics().state, service::PipelineState::Silent);
}

// A station that refuses to broadcast is asked again at the slow pace,
// with one line for the whole series.
TEST_F(ReadLoop, ARefusingSilentStationIsAskedAgainWithOneLine) {
  start({tag("a", 1)}, 1, 1, silenceOptions());
  ASSERT_TRUE(station_.answerRestart());
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(station_.receive(), "$A1,!") << i;
    station_.send("$E183!");
  }
  ASSERT_EQ(station_.receive(), "$A1,!");
  station_.send(service::encodeVData(samples(1, {3})));
  ASSERT_TRUE(app_.waitForPoints(1));
  ASSERT_TRUE(app_.waitForLogs("warn", 3));
  auto warns = warnTexts();
  ASSERT_GE(warns.size(), 3u);  // a fourth once it falls silent again
  EXPECT_EQ(warns[1],
            "station silent: the start order was refused with $E183!, trying again every 0.3 s");
  EXPECT_EQ(warns[2].rfind("station recovered after ", 0), 0u) << warns[2];
  EXPECT_EQ(console_.count("the start order was refused"), 1u);
  EXPECT_EQ(console_.count("uid-1 start order refused again with $E183!"), 3u);
  EXPECT_TRUE(app_.logs("error").empty());
  EXPECT_TRUE(pipe_->codes().empty());  // the refusals were replies
}

// close() ends the pipeline at once both while it waits between two start
// orders and while it waits for a reply; the platform hears of the closed
// link once.
TEST_F(ReadLoop, CloseWhileSilentEndsPromptly) {
  struct Case {
    const char* name;
    std::chrono::milliseconds restartEvery, perReply;
  } cases[] = {
      {"between start orders", std::chrono::hours(1), std::chrono::milliseconds(50)},
      {"awaiting the reply", std::chrono::milliseconds(100), std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdtest::UdpPeer station;
    sdtest::RecordingApp app;
    sdtest::ConsoleCapture console;
    auto d = device(1, 1, {tag("a", 1)});
    d.DeviceConfig.Settings.Port = station.port();
    service::PipelineOptions o = silenceOptions();
    o.restartEvery = c.restartEvery;
    o.replyWait = {c.perReply, 0};
    service::Pipeline p(std::move(d), app, o);
    p.start();
    ASSERT_TRUE(station.answerRestart());
    ASSERT_EQ(station.receive(), "$A1,!");
    if (c.restartEvery > c.perReply) {
      // The exchange has ended: the pipeline waits for the next order.
      ASSERT_TRUE(console.waitFor("uid-1 no reply to the start order: none in time", 1));
    }
    EXPECT_FALSE(p.close());
    ASSERT_TRUE(console.waitFor("Read data stopped and pipeline terminated", 1));
    ASSERT_TRUE(app.waitForLogs("warn", 2));  // the silence note, the closed link
    std::size_t closed = 0;
    for (const auto& l : app.logs("warn")) {
      if (l.text.find("use of closed network connection") != std::string::npos) ++closed;
    }
    EXPECT_EQ(closed, 1u);
  }
}

}  // namespace
