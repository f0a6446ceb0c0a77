#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/ports.h"

// A child process for tests: started with arguments, extra environment and
// a working directory; its standard output and error are captured line by
// line. The destructor kills (SIGKILL) and reaps a child that still runs.
//
//   sdtest::ProcessOptions o;
//   o.exe = SD_BINARY_DIR "/src/station-driver";
//   o.workDir = dir;
//   o.env["LOG.LEVEL"] = "DEBUG";
//   sdtest::Process p(o);
//   ASSERT_TRUE(p.waitForLine(sdtest::Stream::Out, sdtest::contains("关闭"), 10s));
//   p.signal(SIGINT);
//   EXPECT_EQ(p.waitExit(10s), 0);
namespace sdtest {

enum class Stream { Out, Err };

struct ProcessOptions {
  std::string exe;                         // path of the executable
  std::vector<std::string> launcher;       // a program and its arguments that start `exe`
  std::vector<std::string> args;           // arguments after argv[0]
  std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
  std::vector<std::string> unsetEnv;       // names removed from the inherited environment
  bool clearEnv = false;                   // start from an empty environment instead
  std::filesystem::path workDir;           // empty: the parent's
};

// The driver executable the process-level tests start: the build's own,
// or the one SD_DRIVER_EXE names, started through SD_DRIVER_LAUNCHER when
// set (a command split at blanks, e.g. "cmake/wine-run --prefix
// build-win/wine" for the Windows build; it must exec the program, so that
// the pid and the signals are the program's). Sets `exe` and `launcher`.
void useDriver(ProcessOptions& o);
// True when the driver is started through a launcher, i.e. it is the
// Windows build under wine. There SIGINT arrives as CTRL_C_EVENT, while
// SIGTERM ends the process at once, without its handler.
bool driverLaunched();
// The reason tests that need SIGTERM (or another POSIX-only trait of the
// driver) give when they skip a launched driver.
inline constexpr const char* kLaunchedDriverSkip =
    "the driver runs through a launcher (the Windows build under wine), where SIGTERM ends a "
    "process without its handler; the Windows build is stopped with SIGINT";

using LinePredicate = std::function<bool(std::string_view line)>;

// Predicate helpers.
LinePredicate contains(std::string text);

class Process {
 public:
  // Starts the child; throws std::runtime_error when it cannot be started
  // (including an executable that cannot be run).
  explicit Process(const ProcessOptions& opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a complete line of `s` satisfies `pred` (lines seen before
  // the call count too). Returns that line, or nothing when the bound passes
  // or the stream ends first.
  std::optional<std::string> waitForLine(Stream s, const LinePredicate& pred,
                                         std::chrono::milliseconds bound);

  // The complete lines captured so far (without line feeds).
  std::vector<std::string> lines(Stream s) const;
  // Everything captured so far, both streams, for failure messages.
  std::string transcript() const;

  void signal(int sig);

  // Waits for the child to end. Returns its exit status, 128 + the signal
  // number when a signal ended it, or nothing when the bound passed.
  std::optional<int> waitExit(std::chrono::milliseconds bound);

 private:
  struct Capture {
    std::string partial;
    std::vector<std::string> lines;
    bool closed = false;
  };

  void readLoop(int outFd, int errFd);
  void reapLoop();
  Capture& capture(Stream s) { return s == Stream::Out ? out_ : err_; }
  const Capture& capture(Stream s) const { return s == Stream::Out ? out_ : err_; }

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Capture out_;
  Capture err_;
  std::optional<int> status_;
  int wakeRead_ = -1;  // closes the reader when the destructor runs
  int wakeWrite_ = -1;
  std::thread reader_;
  std::thread reaper_;
};

}  // namespace sdtest
