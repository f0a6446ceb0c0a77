#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include "sdk/os/console_out.h"

// A log file of bounded size: when the next line would take the file past
// its cap, the file becomes <name>.1, an older <name>.1 becomes <name>.2 and
// so on, and the oldest beyond the count is removed. At most `files` files
// of about `maxBytes` each exist, whatever is written.
namespace sdk::os {

struct RotationRule {
  std::uint64_t maxBytes = 5u << 20;
  int files = 5;  // the live file included
};

// Whether a line of `incoming` bytes must go to a fresh file when the live
// one holds `current`. A line longer than the cap still goes whole into an
// empty file.
bool mustRotate(std::uint64_t current, std::size_t incoming, std::uint64_t maxBytes);

// The name of the file `age` rotations old: the live file for 0, else the
// live file's name with ".<age>" appended.
std::filesystem::path rotatedPath(const std::filesystem::path& live, int age);

class RotatingLog final : public LineSink {
 public:
  RotatingLog(std::filesystem::path live, RotationRule rule);
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;
  ~RotatingLog() override = default;

  // Appends `bytes` (a whole line) and flushes them to the system, so an
  // ending process loses nothing; 0, or an error code. Safe from any thread.
  int write(std::string_view bytes) override;

 private:
  void openLocked(std::ios::openmode extra);
  void rotateLocked();

  std::mutex mu_;
  std::filesystem::path live_;
  RotationRule rule_;
  std::ofstream out_;
  std::uint64_t size_ = 0;
};

}  // namespace sdk::os
