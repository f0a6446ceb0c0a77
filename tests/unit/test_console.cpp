/*
 * Checks how console lines are formatted and quoted, which levels pass the threshold, and what
 * reaches standard error or the exit status. A line joins its message parts, carries the local
 * time and level, and goes to a sink where a test has set one. Time zone, threshold and sink
 * belong to the whole process, so a guard and a fixture put them back. Code that ends the process
 * or closes a standard stream runs in death-test child processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// close() and STDOUT_FILENO; mingw-w64 has the header too.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/console.h"
#include "sdk/core/console_quote.h"
#include "support/env.h"

namespace {

using sdk::console::Level;

// 2020-06-28T01:30:00Z
const auto kWhen = std::chrono::system_clock::from_time_t(1593307800);

// Runs with a fixed zone and restores the previous one.
class ZoneGuard {
 public:
  // tzset reads TZ, so the variable must be set first. POSIX zone strings count westward: CST-8 is
  // UTC+08:00 and EST5 is UTC-05:00.
  explicit ZoneGuard(const char* tz) {
    env_.set("TZ", tz);
    tzset();
  }
  ~ZoneGuard() {
    // Restored by hand because env_ is destroyed only after this body, too late for tzset to pick
    // up the old zone.
    env_.restore();
    tzset();
  }

 private:
  sdtest::ScopedEnv env_;
};

// An empty message leaves out the msg field altogether instead of writing an empty pair of quotes.
TEST(ConsoleLine, Formats) {
  ZoneGuard zone("CST-8");
  const struct {
    Level level;
    std::string msg;
    const char* line;
  } cases[] = {
      {Level::Debug, "hello", R"(time="2020-06-28T09:30:00+08:00" level=debug msg=hello)"},
      {Level::Info, "a-b.c/d@e^f_g+h9",
       R"(time="2020-06-28T09:30:00+08:00" level=info msg=a-b.c/d@e^f_g+h9)"},
      {Level::Warning, "查询配置错误, dial tcp: refused",
       R"(time="2020-06-28T09:30:00+08:00" level=warning msg="查询配置错误, dial tcp: refused")"},
      {Level::Error, "", R"(time="2020-06-28T09:30:00+08:00" level=error)"},
      {Level::Panic, "驱动启动错误,boom",
       R"(time="2020-06-28T09:30:00+08:00" level=panic msg="驱动启动错误,boom")"},
      {Level::Error, "two words",
       R"(time="2020-06-28T09:30:00+08:00" level=error msg="two words")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdk::console::formatLine(c.level, c.msg, kWhen), std::string(c.line) + "\n");
  }
}

// The date moves with the zone: 01:30 UTC less five hours is 20:30 on the day before. A zero
// offset is written as Z.
TEST(ConsoleLine, ZoneOffsets) {
  const struct {
    const char* tz;
    const char* time;
  } cases[] = {
      {"UTC0", "2020-06-28T01:30:00Z"},
      {"EST5", "2020-06-27T20:30:00-05:00"},
      {"IST-5:30", "2020-06-28T07:00:00+05:30"},
      {"NPT-5:45", "2020-06-28T07:15:00+05:45"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(sdk::console::formatLine(Level::Debug, "x", kWhen),
              std::string("time=\"") + c.time + "\" level=debug msg=x\n")
        << c.tz;
  }
}

TEST(ConsoleQuote, GoStyleEscapes) {
  const struct {
    // A std::string, so that the row built with a length of 3 keeps its leading zero byte.
    std::string in;
    const char* out;
  } cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xc2\x85", R"("\u0085")"},              // a C1 control
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xef\xbf\xbf", R"("\uffff")"},          // a noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"中文，ok", "\"中文，ok\""},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
  };
  for (const auto& c : cases) {
    std::string out;
    sdk::console::appendQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Chinese text forces quotes even though appendQuoted leaves it unescaped inside them.
TEST(ConsoleQuote, BareOnlyForTheSafeCharacters) {
  EXPECT_FALSE(sdk::console::needsQuoting("AZaz09-./@^_+"));
  for (const char* s : {"a b", "a:b", "a=b", "a\"b", "中", "a,b", "a\n", "a#"}) {
    EXPECT_TRUE(sdk::console::needsQuoting(s)) << s;
  }
}

struct Captured {
  std::vector<std::string> lines;
  // Static so that it fits a plain function pointer; the object arrives through ctx. The line is
  // copied, since the view may not outlive the call.
  static void sink(void* ctx, std::string_view line) {
    static_cast<Captured*>(ctx)->lines.emplace_back(line);
  }
};

// Keeps the threshold and the sink of one test from leaking into the next.
class ConsoleWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sdk::console::threshold();
    sdk::console::setSinkForTesting(&Captured::sink, &captured_);
  }
  void TearDown() override {
    // captured_ is destroyed with the fixture, so the sink must stop pointing at it before then.
    sdk::console::setSinkForTesting(nullptr, nullptr);
    sdk::console::setThreshold(saved_);
  }
  Captured captured_;
  Level saved_ = Level::Error;
};

// Each step lets in one level more: at Info, error, warn and info are written and debug is
// dropped, which makes 3.
TEST_F(ConsoleWrite, ThresholdDropsLessSevereLines) {
  const struct {
    Level threshold;
    std::size_t written;  // of error, warning, info, debug
  } cases[] = {{Level::Error, 1}, {Level::Warning, 2}, {Level::Info, 3}, {Level::Debug, 4}};
  for (const auto& c : cases) {
    captured_.lines.clear();
    sdk::console::setThreshold(c.threshold);
    sdk::console::error("e");
    sdk::console::warn("w");
    sdk::console::info("i");
    sdk::console::debug("d");
    EXPECT_EQ(captured_.lines.size(), c.written);
  }
}

TEST_F(ConsoleWrite, PartsJoinWithOneBlank) {
  sdk::console::setThreshold(Level::Debug);
  sdk::console::info("驱动启动", sdk::Error("boom"), 42, -7, true);
  ASSERT_EQ(captured_.lines.size(), 1u);
  const std::string& line = captured_.lines[0];
  // The search starts at the level, as the time before it is the current one. The blanks between
  // the parts bring the quotes.
  EXPECT_NE(line.find(R"( level=info msg="驱动启动 boom 42 -7 true")"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
}

TEST(ConsolePanic, WritesTheLineThenExitsWithStatusTwo) {
  // This style runs the statement in a newly started process instead of straight after a fork,
  // which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sdk::console::panic("驱动启动错误,", "boom"), ::testing::ExitedWithCode(2), "");
}

// Status 2 shows that panic ends the whole process and not just its thread; reaching _Exit would
// give 0.
TEST(ConsolePanic, EndsTheProcessFromAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread t([] { sdk::console::panic("lost"); });
        t.join();
        std::_Exit(0);  // not reached: the panic ends the process first
      },
      ::testing::ExitedWithCode(2), "");
}

// Each lost line is reported separately, and status 0 shows that a failed write does not end the
// process. The anchors allow no other output.
TEST(ConsoleWriteFailure, IsReportedOnStandardErrorAndLogGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        close(STDOUT_FILENO);  // every write to it now fails with EBADF
        sdk::console::error("lost line");
        sdk::console::error("second");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^Failed to write to log, Bad file descriptor\nFailed to write to log, Bad file "
      "descriptor\n$");
}

// The message keeps its double blank and gets no quotes, level or field names, just the date and
// time in front.
TEST(PlainLog, DatedLineOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sdk::console::plain("current version =  v1.0.3");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      // std::regex: gtest's own regular expressions on Windows know no
      // brackets or counts.
      ::testing::Truly([](const std::string& err) {
        // regex_match has to cover the whole text, so nothing may stand before or after this one
        // line.
        return std::regex_match(err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:"
                                                "[0-9]{2} current version =  v1\\.0\\.3\n"));
      }));
}

}  // namespace
