// The service mode's portable rules: what a control from the service
// manager asks, the status a stopped service reports, where its output goes
// and how that file stays bounded. The Windows side wires these to the
// service manager; they run here on every system.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/console.h"
#include "sdk/os/console_out.h"
#include "sdk/os/rotating_log.h"
#include "sdk/os/service.h"
#include "sdk/os/termination.h"

namespace {

namespace os = sdk::os;
namespace fs = std::filesystem;
namespace svc = sdk::os::service;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        fs::temp_directory_path() / ("sd-service-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ServiceControl, StopAndShutdownStopInterrogateReportsTheRestIsRefused) {
  struct Case {
    std::uint32_t control;
    svc::Action action;
  };
  const Case cases[] = {
      {svc::control::kStop, svc::Action::Stop},
      {svc::control::kShutdown, svc::Action::Stop},
      {svc::control::kInterrogate, svc::Action::Report},
      {svc::control::kPause, svc::Action::NotHandled},
      {svc::control::kContinue, svc::Action::NotHandled},
      {svc::control::kParamChange, svc::Action::NotHandled},
      // Never asked for (the service does not accept it), so never taken.
      {svc::control::kPreshutdown, svc::Action::NotHandled},
      {0, svc::Action::NotHandled},
      {128, svc::Action::NotHandled},  // user-defined range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svc::actionFor(c.control), c.action) << c.control;
  }
}

TEST(ServiceStopped, ANonzeroStatusIsAServiceSpecificErrorCarryingIt) {
  struct Case {
    int status;
    std::uint32_t win32;
    std::uint32_t specific;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 1066, 1},  // no configuration
      {2, 1066, 2},  // a failed start-up step or a lost broker: recovery restarts
  };
  for (const Case& c : cases) {
    svc::StoppedCodes codes = svc::stoppedCodesFor(c.status);
    EXPECT_EQ(codes.win32ExitCode, c.win32) << c.status;
    EXPECT_EQ(codes.serviceSpecificExitCode, c.specific) << c.status;
  }
}

TEST(ServiceLog, LivesInLogsBesideTheExecutable) {
  fs::path folder = fs::path("C:") / "Program Files" / "StationDriver";
  EXPECT_EQ(svc::logFileFor(folder), folder / "logs" / "station-driver.log");
}

TEST(RotationRule, AFileIsFreshWhenTheNextLineWouldPassTheCap) {
  struct Case {
    std::uint64_t current;
    std::size_t incoming;
    bool rotate;
  };
  const Case cases[] = {
      {0, 10, false},  {0, 500, false},  // an empty file takes any line whole
      {90, 10, false}, {91, 10, true},  {100, 1, true}, {150, 1, true},  // over after a restart
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::mustRotate(c.current, c.incoming, 100), c.rotate)
        << c.current << " + " << c.incoming;
  }
  fs::path live = fs::path("logs") / "station-driver.log";
  EXPECT_EQ(os::rotatedPath(live, 0), live);
  EXPECT_EQ(os::rotatedPath(live, 3), fs::path("logs") / "station-driver.log.3");
}

TEST(RotatingLog, KeepsTheNewestLinesInAtMostTheFilesAllowed) {
  TempDir dir;
  fs::path live = dir.path() / "logs" / "station-driver.log";
  os::RotatingLog log(live, os::RotationRule{100, 3});
  // 40 lines of 25 bytes: four fit a file, so ten files' worth is written.
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "line %03d of the service.\n", i);
    lines.emplace_back(buf);
    ASSERT_EQ(log.write(lines.back()), 0);
  }
  EXPECT_EQ(slurp(live), lines[36] + lines[37] + lines[38] + lines[39]);
  EXPECT_EQ(slurp(os::rotatedPath(live, 1)), lines[32] + lines[33] + lines[34] + lines[35]);
  EXPECT_EQ(slurp(os::rotatedPath(live, 2)), lines[28] + lines[29] + lines[30] + lines[31]);
  EXPECT_FALSE(fs::exists(os::rotatedPath(live, 3)));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(live.parent_path())) {
    ++files;
    EXPECT_LE(e.file_size(), 100u) << e.path();
  }
  EXPECT_EQ(files, 3u);
}

TEST(RotatingLog, AppendsToTheFileOfAnEarlierRunAndCountsItsSize) {
  TempDir dir;
  fs::path live = dir.path() / "station-driver.log";
  {
    std::ofstream old(live, std::ios::binary);
    old << std::string(95, 'x') << '\n';
  }
  {
    os::RotatingLog log(live, os::RotationRule{100, 2});
    ASSERT_EQ(log.write("short\n"), 0);  // 96 + 6 > 100: a fresh file
  }
  EXPECT_EQ(slurp(live), "short\n");
  EXPECT_EQ(slurp(os::rotatedPath(live, 1)), std::string(95, 'x') + '\n');
  {
    os::RotatingLog log(live, os::RotationRule{100, 2});
    ASSERT_EQ(log.write("again\n"), 0);
  }
  EXPECT_EQ(slurp(live), "short\nagain\n");
}

// The console and plain logs reach a redirected sink in the console's own
// format, and the streams again once the redirection ends.
TEST(ServiceOutput, ConsoleAndPlainLinesGoToTheRedirectedLog) {
  TempDir dir;
  fs::path live = dir.path() / "logs" / "station-driver.log";
  os::RotatingLog log(live, os::RotationRule{});
  sdk::console::Level before = sdk::console::threshold();
  sdk::console::setThreshold(sdk::console::Level::Info);
  os::redirectOutput(&log);
  sdk::console::info("注册服务成功");
  sdk::console::plain("current version = v9");
  os::redirectOutput(nullptr);
  sdk::console::setThreshold(before);

  std::string text = slurp(live);
  std::size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  std::string first = text.substr(0, nl);
  EXPECT_EQ(first.rfind("time=\"", 0), 0u) << first;
  EXPECT_NE(first.find(" level=info msg=\"注册服务成功\""), std::string::npos) << first;
  std::string second = text.substr(nl + 1);
  // "YYYY/MM/DD hh:mm:ss msg\n"
  ASSERT_EQ(second.size(), 20 + std::string("current version = v9\n").size()) << second;
  EXPECT_EQ(second.substr(4, 1), "/");
  EXPECT_EQ(second.substr(19), " current version = v9\n");
}

// The service manager's stop goes the way of a console interrupt: into the
// host's queue once the host takes requests, not before.
TEST(ServiceStop, RequestsQueueOnlyOnceTheHostSubscribed) {
  namespace term = sdk::os::termination;
  EXPECT_FALSE(term::request(term::kTerminated));
  term::subscribe();
  EXPECT_TRUE(term::request(term::kTerminated));
  EXPECT_TRUE(term::request(term::kInterrupt));  // taken, but the first stands
  EXPECT_EQ(term::waitFirst(), term::kTerminated);
}

}  // namespace
