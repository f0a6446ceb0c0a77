#include "sdk/os/rotating_log.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace sdk::os {

bool mustRotate(std::uint64_t current, std::size_t incoming, std::uint64_t maxBytes) {
  return current > 0 && current + incoming > maxBytes;
}

std::filesystem::path rotatedPath(const std::filesystem::path& live, int age) {
  if (age <= 0) return live;
  std::filesystem::path p = live;
  p += "." + std::to_string(age);
  return p;
}

RotatingLog::RotatingLog(std::filesystem::path live, RotationRule rule)
    : live_(std::move(live)), rule_(rule) {
  if (rule_.files < 1) rule_.files = 1;
  std::error_code ec;
  if (live_.has_parent_path()) std::filesystem::create_directories(live_.parent_path(), ec);
  std::lock_guard lock(mu_);
  openLocked(std::ios::app);
}

void RotatingLog::openLocked(std::ios::openmode extra) {
  out_.close();
  out_.clear();
  out_.open(live_, std::ios::out | std::ios::binary | extra);
  std::error_code ec;
  std::uintmax_t n = std::filesystem::file_size(live_, ec);
  size_ = ec ? 0 : n;
}

// The oldest goes first, so no rename ever lands on an existing file (which
// Windows refuses). The live file is closed meanwhile: Windows cannot rename
// an open file.
void RotatingLog::rotateLocked() {
  out_.close();
  std::error_code ec;
  std::filesystem::remove(rotatedPath(live_, rule_.files - 1), ec);
  bool moved = true;
  for (int age = rule_.files - 2; age >= 0; --age) {
    std::filesystem::path from = rotatedPath(live_, age);
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, rotatedPath(live_, age + 1), ec);
    if (ec && age == 0) moved = false;
  }
  // When the live file cannot be moved (another program holds it without
  // sharing), it starts over instead of growing without bound.
  openLocked(moved ? std::ios::app : std::ios::trunc);
}

int RotatingLog::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (mustRotate(size_, bytes.size(), rule_.maxBytes)) rotateLocked();
  if (!out_.is_open()) openLocked(std::ios::app);
  if (!out_.is_open()) return EIO;
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out_.flush();
  if (!out_) {
    out_.close();  // tried afresh on the next line
    return EIO;
  }
  size_ += bytes.size();
  return 0;
}

}  // namespace sdk::os
