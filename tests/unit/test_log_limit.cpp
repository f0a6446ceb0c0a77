// Bounds on log volume: repeated lines collapsed into summaries, peer text
// in a console message cut to a few KiB, and nesting that no JSON reader
// of outside text accepts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/console.h"
#include "sdk/core/json.h"
#include "sdk/core/log_limit.h"
#include "support/recording_app.h"

namespace {

using namespace std::chrono_literals;
using sdk::console::RepeatLimiter;
using Clock = RepeatLimiter::Clock;

// What the limiter lets through for a sequence of lines of one kind, each
// `at` milliseconds after the start: the rendered texts, "" for a drop.
std::vector<std::string> run(std::size_t burst, Clock::duration window, std::vector<int> at) {
  RepeatLimiter lim(burst, window);
  const Clock::time_point t0{};
  std::vector<std::string> out;
  for (int ms : at) {
    out.push_back(RepeatLimiter::render(lim.note("k", t0 + std::chrono::milliseconds(ms)), "x"));
  }
  return out;
}

TEST(RepeatLimiter, FirstLinesThenOneSummaryPerWindow) {
  struct Case {
    const char* name;
    std::size_t burst;
    std::vector<int> at;
    std::vector<std::string> want;
  } cases[] = {
      {"within the burst every line is written", 3, {0, 1, 2}, {"x", "x", "x"}},
      {"past the burst lines wait for the window",
       2,
       {0, 1, 2, 3, 999, 1001, 1002},
       {"x", "x", "", "", "", "x ... repeated 4 times", ""}},
      {"a steady flood gives one summary a window",
       1,
       {0, 400, 800, 1200, 1600, 2000, 2400},
       {"x", "", "", "x ... repeated 3 times", "", "", "x ... repeated 3 times"}},
      {"after a quiet window the count left over goes out first",
       1,
       {0, 10, 20, 3000, 3001},
       {"x", "", "", "x ... repeated 3 times", ""}},
      {"after a quiet window with nothing left over lines pass again",
       2,
       {0, 5000, 5001, 5002},
       {"x", "x", "x", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.burst, 1s, c.at), c.want);
  }
}

TEST(RepeatLimiter, KindsAreCountedApart) {
  RepeatLimiter lim(1, 1s);
  const Clock::time_point t0{};
  EXPECT_EQ(lim.note("a", t0).verdict, RepeatLimiter::Verdict::Write);
  EXPECT_EQ(lim.note("b", t0).verdict, RepeatLimiter::Verdict::Write);
  EXPECT_EQ(lim.note("a", t0).verdict, RepeatLimiter::Verdict::Drop);
}

TEST(RepeatLimiter, WritesConsoleLinesOnlyAboveTheThreshold) {
  RepeatLimiter lim(2, 1h);
  {
    sdtest::ConsoleCapture console(sdk::console::Level::Error);
    for (int i = 0; i < 5; ++i) lim.warn("w", "hidden", i);
    EXPECT_TRUE(console.lines().empty());
  }
  // Lines below the threshold were not counted: the burst is still whole.
  sdtest::ConsoleCapture console(sdk::console::Level::Warning);
  for (int i = 0; i < 1000; ++i) lim.warn("w", "parse vdata failed: ", i);
  ASSERT_EQ(console.lines().size(), 2u);
  EXPECT_EQ(console.count("msg=\"parse vdata failed:  0\""), 1u);
  EXPECT_EQ(console.count("msg=\"parse vdata failed:  1\""), 1u);
}

TEST(Clip, LongMessagesAreCutAtACharacterWithAMarker) {
  EXPECT_EQ(sdk::console::clip("short", 5), "short");
  EXPECT_EQ(sdk::console::clip("abcdefgh", 5), "abcde... [3 bytes cut]");
  // "中" is three bytes: a cut inside it keeps none of them.
  EXPECT_EQ(sdk::console::clip("ab中cd", 3), "ab... [5 bytes cut]");
  EXPECT_EQ(sdk::console::clip("ab中cd", 5), "ab中... [2 bytes cut]");
  // Stray continuation bytes cost at most three steps back.
  EXPECT_EQ(sdk::console::clip(std::string(10, '\x80'), 5), "\x80\x80... [8 bytes cut]");
}

TEST(Clip, AConsoleLineCarriesAtMostAFewKiBOfItsMessage) {
  const std::string body(10 << 20, 'x');
  std::string line = sdk::console::formatLine(sdk::console::Level::Warning, "查询配置错误, " + body,
                                              std::chrono::system_clock::time_point{});
  EXPECT_LT(line.size(), sdk::console::kMaxMessageBytes + 200);
  EXPECT_NE(line.find(" bytes cut]"), std::string::npos);
  EXPECT_EQ(line.back(), '\n');
}

TEST(CheckDepth, SameLimitAsTheReader) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::size_t limit = sdk::json::kMaxDepth;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the limit", nested(limit), true},
      {"one level more", nested(limit + 1), false},
      {"objects count too", std::string(limit + 1, '{'), false},
      {"brackets inside strings do not count", "[\"" + std::string(limit + 1, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(limit + 1, '{') + "\"]",
       true},
      {"siblings do not add up", "[" + nested(limit - 1) + "," + nested(limit - 1) + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Error err = sdk::json::checkDepth(c.text);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err.text(), "json: exceeded max depth");
    }
    // The reader agrees wherever the text is valid JSON.
    auto parsed = sdk::json::parse(c.text);
    if (!parsed.err || parsed.err.is(sdk::ErrorCode::TooDeep)) {
      EXPECT_EQ(!parsed.err, c.ok);
    }
  }
}

}  // namespace
