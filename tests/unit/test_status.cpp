// The status page's data: a tag's trend (latest value, one sample a second
// for a minute), the recent platform warnings and errors per uid, the
// /status.json document, and the sender's one store per tag per batch.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/core/status.h"
#include "sdk/health/recent_logs.h"
#include "sdk/health/status_json.h"
#include "service/batch.h"
#include "service/sender.h"
#include "support/recording_app.h"

namespace {

using sdk::status::kTrendSeconds;
using History = sdk::status::History;
using Range = sdk::status::Range;

// One call of Trend::store to replay. The second is passed in and not read from a clock, so the
// cases can place values at exact ages.
struct Store {
  float value;
  std::int64_t second;
};

// Replays each case's stores into a new Trend, then compares the latest value and every slot of
// the history as seen at `now`, empty slots included.
TEST(Trend, LatestAndTheRangeOfEachSecond) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Store> stores;
    std::int64_t now;
    // nullopt means that nothing was ever stored, which is a different answer from a stored NaN.
    std::optional<float> wantLatest;  // NaN: a NaN
    // Expected ranges by age in seconds (0: now); every other age is empty.
    std::vector<std::pair<std::int64_t, Range>> wantByAge;
  };
  // The window's edge shows in the wrap case: at 129, second 70 has age 59 and is still the oldest
  // slot, while second 69 has age 60 and is gone. The latest value does not age out: second 20 is
  // long past at 100, yet 2 is still reported.
  const std::vector<Case> cases = {
      {"nothing stored", {}, 100, std::nullopt, {}},
      {"one a second",
       {{1, 98}, {2, 99}, {3, 100}},
       100,
       3.0f,
       {{2, {1, 1, 1}}, {1, {2, 2, 2}}, {0, {3, 3, 3}}}},
      {"values of one second widen its range; the latest is the last",
       {{2, 100}, {-1, 100}, {5, 100}, {3, 100}},
       100,
       3.0f,
       {{0, {-1, 5, 3}}}},
      {"a silent second is a gap", {{1, 97}, {2, 99}}, 100, 2.0f, {{3, {1, 1, 1}}, {1, {2, 2, 2}}}},
      {"values older than a minute age out", {{1, 10}, {2, 20}}, 100, 2.0f, {}},
      {"the ring wraps: a slot's new second starts a new range",
       {{5, 10}, {9, 10}, {6, 69}, {7, 70}, {8, 129}},
       129,
       8.0f,
       {{59, {7, 7, 7}}, {0, {8, 8, 8}}}},
      {"a NaN is the latest value and widens nothing",
       {{1, 50}, {nan, 50}},
       50,
       nan,
       {{0, {1, 1, 1}}}},
  };
  for (const Case& c : cases) {
    sdk::status::Trend t;
    for (const Store& s : c.stores) t.store(s.value, s.second);
    std::optional<float> latest = t.latest();
    ASSERT_EQ(latest.has_value(), c.wantLatest.has_value()) << c.name;
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result. The assertion
    // above has made sure that both optionals agree, so wantLatest can be dereferenced here.
    if (latest && std::isnan(*c.wantLatest)) {
      EXPECT_TRUE(std::isnan(*latest)) << c.name;
    } else if (latest) {
      EXPECT_EQ(*latest, *c.wantLatest) << c.name;
    }
    History want{};
    // A history runs from oldest to newest, so age 0 is the last slot and age 2 the third from the
    // end. An age in the table must stay below kTrendSeconds, or the unsigned subtraction wraps
    // and the write leaves the array.
    for (auto [age, r] : c.wantByAge) want[kTrendSeconds - 1 - static_cast<std::size_t>(age)] = r;
    History got = t.history(c.now);
    for (std::size_t i = 0; i < kTrendSeconds; ++i) {
      // Has to be an ASSERT: the lines below dereference both sides once got[i] is known to hold a
      // range.
      ASSERT_EQ(got[i].has_value(), want[i].has_value()) << c.name << " slot " << i;
      if (!got[i]) continue;
      EXPECT_EQ(got[i]->min, want[i]->min) << c.name << " slot " << i;
      EXPECT_EQ(got[i]->max, want[i]->max) << c.name << " slot " << i;
      EXPECT_EQ(got[i]->last, want[i]->last) << c.name << " slot " << i;
    }
  }
}

TEST(RecentLogs, KeepsTheLastFewPerUidBoundedInTextAndUids) {
  sdk::RecentLogs logs;
  // The index serves as text, level and time at once, so the surviving entries tell which adds
  // were kept: odd ones are warnings, and m7 carries time 7.
  for (int i = 0; i < 8; ++i) {
    logs.add(i % 2 ? "warn" : "error", "u1", sdk::Value::makeString("m" + std::to_string(i)), i);
  }
  std::vector<sdk::LogEntry> u1 = logs.of("u1");
  // Eight entries went in and m3 to m7 remain, oldest first, so the limit must be five for these
  // expectations to hold.
  ASSERT_EQ(u1.size(), sdk::RecentLogs::kPerUid);
  EXPECT_EQ(u1.front().text, "m3");
  EXPECT_EQ(u1.back().text, "m7");
  EXPECT_EQ(u1.back().level, "warn");
  EXPECT_EQ(u1.back().unixMs, 7);
  EXPECT_TRUE(logs.of("nobody").empty());

  // A long text is cut; a message that is no text shows as its JSON.
  logs.add("error", "u2", sdk::Value::makeString(std::string(100000, 'x')), 0);
  logs.add("error", "u2", sdk::Value::makeFloat64(1.5), 0);
  std::vector<sdk::LogEntry> u2 = logs.of("u2");
  EXPECT_LE(u2[0].text.size(), sdk::RecentLogs::kMaxText + 32);  // with the cut marker
  EXPECT_NE(u2[0].text.find("bytes cut]"), std::string::npos);
  EXPECT_EQ(u2[1].text, "1.5");

  // Beyond kMaxUids uids, the one that logged longest ago goes.
  for (std::size_t i = 0; i < sdk::RecentLogs::kMaxUids; ++i) {
    // Exactly kMaxUids new uids push out both earlier ones, while x0, the oldest of the new, just
    // stays. Age follows the order of the adds and not the time given: u1's last entry has time 7
    // and these have 0, yet u1 goes.
    logs.add("warn", "x" + std::to_string(i), sdk::Value::makeString("w"), 0);
  }
  EXPECT_TRUE(logs.of("u1").empty());
  EXPECT_TRUE(logs.of("u2").empty());
  EXPECT_EQ(logs.of("x0").size(), 1u);
}

// Builds a tag whose history ends with `tail`: its last element lands in the newest slot and the
// slots before it stay empty. The tail must not be longer than kTrendSeconds, or the index wraps.
sdk::status::TagStatus tagWith(std::string id, std::optional<float> latest,
                               std::vector<std::optional<Range>> tail) {
  sdk::status::TagStatus t;
  t.id = std::move(id);
  t.latest = latest;
  // Sets the optional to a history of empty slots, which the document writes as an array of nulls.
  // A history that is not set at all is written as a single null.
  t.history = History{};
  for (std::size_t i = 0; i < tail.size(); ++i) {
    (*t.history)[kTrendSeconds - tail.size() + i] = tail[i];
  }
  return t;
}

// Each document is checked twice: as raw bytes, because a parser would undo the escapes and hide
// how they were written, and then as parsed JSON for its structure.
TEST(StatusJson, Documents) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string longText(5000, 'y');
  struct Case {
    const char* name;
    std::vector<sdk::status::DeviceStatus> devices;
    std::vector<sdk::LogEntry> messages;
    std::vector<std::string> wantRaw;  // bytes the text must hold
    std::function<void(const nlohmann::json&)> check;
  };
  // The values are exact in binary, so 0.25 or 1.5 prints in its short form and compares equal
  // after the parse.
  sdk::status::DeviceStatus plain;
  plain.id = "d1";
  plain.uid = "u1";
  plain.state = "reading";
  plain.datagrams = 7;
  plain.socketDrops = 3;
  plain.tags = {
      tagWith("t1", 1.5f, {Range{0.25f, 0.5f, 0.5f}, std::nullopt, Range{1.5f, 1.5f, 1.5f}}),
      tagWith("t2", std::nullopt, {}), tagWith("t3", 2.0f, {})};
  plain.tags[2].history.reset();  // not asked for

  // Its names carry a quote, a backslash, a newline and markup. socketDrops is left unset and must
  // come out as null, not as 0. JSON has no number for NaN or infinity, so a latest value becomes
  // a string such as "NaN", while a range holding one becomes a null slot.
  sdk::status::DeviceStatus odd;
  odd.id = "d\"2</script><b>";
  odd.uid = "u\\2\n";
  odd.state = "ended";
  odd.tags = {tagWith("nan", nan, {Range{nan, nan, nan}, Range{1, 1, 1}}),
              tagWith("inf", inf, {Range{-inf, inf, 0}}), tagWith("-inf", -inf, {})};

  const std::vector<Case> cases = {
      {"no devices",
       {},
       {},
       {R"("devices":[])"},
       [](const nlohmann::json& j) {
         EXPECT_EQ(j["driver"]["id"], "drv");
         EXPECT_EQ(j["driver"]["uptimeMs"], 1234);
         EXPECT_EQ(j["broker"]["health"], "ok");
         EXPECT_EQ(j["totals"]["pointsPublished"], 10);
       }},
      {"a device with values and one without",
       {plain},
       {},
       {R"("history":[null,)", R"([0.25,0.5,0.5],null,[1.5,1.5,1.5]])"},
       [](const nlohmann::json& j) {
         const auto& d = j["devices"][0];
         EXPECT_EQ(d["state"], "reading");
         EXPECT_EQ(d["datagrams"], 7);
         EXPECT_EQ(d["socketDrops"], 3);
         EXPECT_EQ(d["tags"][0]["value"], 1.5);
         EXPECT_EQ(d["tags"][0]["history"].size(), kTrendSeconds);
         EXPECT_TRUE(d["tags"][1]["value"].is_null());
         EXPECT_EQ(d["tags"][2]["value"], 2.0);
         EXPECT_TRUE(d["tags"][2]["history"].is_null());
         EXPECT_EQ(d["messages"].size(), 0u);
       }},
      {"NaN and infinities, names and messages that try to break out",
       {odd},
       {{"error", 5, "bad \"quote\" </script><script>alert(1)</script>"}, {"warn", 6, longText}},
       {R"("id":"d\"2\u003c/script\u003e\u003cb\u003e")", R"("uid":"u\\2\n")",
        R"("value":"NaN","history":[)", R"(null,[1,1,1]])", R"("value":"Infinity")",
        R"("value":"-Infinity")", R"(\u003c/script\u003e\u003cscript\u003e)"},
       [&](const nlohmann::json& j) {
         // The parsed id equals the original, so the escaping loses nothing.
         const auto& d = j["devices"][0];
         EXPECT_EQ(d["id"], "d\"2</script><b>");
         EXPECT_TRUE(d["socketDrops"].is_null());
         EXPECT_EQ(d["tags"][1]["history"][kTrendSeconds - 1], nullptr);
         EXPECT_EQ(d["messages"][0]["level"], "error");
         EXPECT_EQ(d["messages"][0]["time"], 5);
         EXPECT_EQ(d["messages"][1]["text"], longText);
       }},
  };
  for (const Case& c : cases) {
    // Whatever is left unset here keeps its default; with no text in `unhealthy`, the broker's
    // health reads "ok".
    sdk::StatusSnapshot s;
    s.driverId = "drv";
    s.uptimeMs = 1234;
    s.mqttConnected = true;
    s.pointsPublished = 10;
    s.devices = c.devices;
    // Gives the case's messages for whatever uid is asked. It holds `c` by reference, which is
    // enough because the snapshot ends with this pass of the loop.
    s.messages = [&c](const std::string&) { return c.messages; };
    std::string text = sdk::statusJson(s);
    for (const std::string& raw : c.wantRaw) {
      EXPECT_NE(text.find(raw), std::string::npos) << c.name << ": " << raw << " in " << text;
    }
    // No "<" anywhere: the document is safe even where it ends up in markup.
    EXPECT_EQ(text.find('<'), std::string::npos) << c.name;
    // With exceptions off, malformed text yields a discarded value, so the failure can name the
    // case and print the text.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.name << ": " << text;
    c.check(j);
  }
}

// Three answers are kept apart: no history parameter gives nullopt, a parameter without ids gives
// an empty set, and otherwise the ids come back.
TEST(StatusJson, HistoryWanted) {
  using Ids = std::set<std::string>;
  // The list is split at commas before the ids are decoded, so a%2Cb is the one id "a,b". Empty
  // items are dropped, and the parameter's name must match whole.
  struct Case {
    const char* query;
    std::optional<Ids> want;
  } cases[] = {
      {"", std::nullopt},
      {"x=1", std::nullopt},
      {"history=", Ids{}},
      {"history=a", Ids{"a"}},
      {"x=1&history=a,b&y=2", Ids{"a", "b"}},
      {"history=a%2Cb,%E6%8C%AF%E5%8A%A8,,c", Ids{"a,b", "振动", "c"}},
      {"historyX=a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sdk::historyWanted(c.query), c.want) << c.query;
}

// Queries asking for the same histories have one key, which reads back as
// the same ids; other parameters and the order of the ids do not matter.
TEST(StatusJson, HistoryKey) {
  // Ids are decoded, sorted without duplicates and encoded again. The order is that of the decoded
  // bytes: "100%" comes before "a b", and the non-ASCII id comes last, although its encoded form
  // starts with a percent sign and would sort first.
  struct Case {
    const char* query;
    const char* key;
  } cases[] = {
      {"", ""},
      {"x=1", ""},
      {"history=", "history="},
      {"history=b,a", "history=a,b"},
      {"y=2&history=a,b,a&x=1", "history=a,b"},
      {"history=a%2Cb,c", "history=a%2Cb,c"},
      {"history=%61", "history=a"},
      {"history=100%25,x%26y,%E6%8C%AF,a b", "history=100%25,a%20b,x%26y,%E6%8C%AF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sdk::historyKey(c.query), c.key) << c.query;
    // The key is itself a query. This also keeps "" and "history=" distinct, as they mean nullopt
    // and an empty set.
    EXPECT_EQ(sdk::historyWanted(sdk::historyKey(c.query)), sdk::historyWanted(c.query)) << c.query;
  }
}

// The text in `unhealthy` takes the place of "ok", and a snapshot that never set mqttConnected
// reports false.
TEST(StatusJson, UnhealthyBrokerIsNamed) {
  sdk::StatusSnapshot s;
  s.unhealthy = "publishing stalled";
  nlohmann::json j = nlohmann::json::parse(sdk::statusJson(s));
  EXPECT_EQ(j["broker"]["health"], "publishing stalled");
  EXPECT_EQ(j["broker"]["mqttConnected"], false);
}

// The buffer is null without buffer.path, and its counts with it.
TEST(StatusJson, BufferIsNullWhenOffAndCountedWhenOn) {
  sdk::StatusSnapshot s;
  EXPECT_TRUE(nlohmann::json::parse(sdk::statusJson(s))["broker"]["buffer"].is_null());
  s.buffer = sdk::BufferStatus{false, 1234567, 99, 42, 7, 5};
  nlohmann::json b = nlohmann::json::parse(sdk::statusJson(s))["broker"]["buffer"];
  EXPECT_EQ(b,
            nlohmann::json::parse(R"({"brokerUp":false,"points":1234567,"bytes":99,)"
                                  R"("oldestSeconds":42,"droppedPoints":7,"replayedPoints":5})"));
}

// The sender stores each tag's last sample of a batch, once per batch.
TEST(SenderTrend, EachTagGetsTheBatchsLastSample) {
  models::Tag a;
  a.ID = "a";
  a.Num = 1;
  a.FreqScale = 1;
  models::Tag b = a;
  b.ID = "b";
  models::Tag c;
  c.ID = "c";
  c.Num = 2;
  c.FreqScale = 2;
  service::TagTable table;
  table.add(1, a);
  table.add(1, b);
  table.add(2, c);
  sdtest::RecordingApp app;
  service::SenderCounters counters;
  service::Sender sender({"u", "m", "d"}, app, counters);

  service::VData p1;
  p1.ChanNum = 1;
  p1.pkgs = 4;
  p1.interval = 0.001f;
  p1.data = {1, 2, 3, 4};
  service::VData p2;
  p2.ChanNum = 2;
  p2.pkgs = 2;
  p2.interval = 0.002f;
  p2.data = {10, 20};
  sender.send(service::batchOf(table, service::Clock::now(), {p1, p2}), {});
  ASSERT_EQ(app.points().size(), 4u);

  const std::int64_t now = sdk::status::steadySecond();
  for (const auto& [chan, want] : {std::pair{1, 4.0f}, std::pair{2, 20.0f}}) {
    for (const service::ChanTag& t : table.find(chan)->tags) {
      ASSERT_TRUE(t.trend->latest().has_value()) << t.rec->tag().ID;
      EXPECT_EQ(*t.trend->latest(), want) << t.rec->tag().ID;
      // Sent within this second or the one before.
      History h = t.trend->history(now);
      const std::optional<Range>& r =
          h[kTrendSeconds - 1] ? h[kTrendSeconds - 1] : h[kTrendSeconds - 2];
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->min, want);
      EXPECT_EQ(r->max, want);
      EXPECT_EQ(r->last, want);
    }
  }
}

}  // namespace
