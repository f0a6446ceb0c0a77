#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace sdk::os {

// A file written only at its end, whose bytes reach the disk on sync():
// what an on-disk store needs to survive a killed process or a power cut.
// Error codes are the system's (errno, or a Windows system code), 0 on
// success; os::errorText words them.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Creates the file, or opens it at its end when it exists.
  int open(const std::filesystem::path& path);
  // All the bytes, or an error (a short write on a full disk is one).
  int write(std::string_view bytes);
  // Hands what was written to the disk (fsync, FlushFileBuffers).
  int sync();
  void close();
  bool isOpen() const { return handle_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE
};

// Makes a rename or removal inside `folder` durable (the folder's own
// entry list synced where the system needs it); 0 or the error.
int syncFolder(const std::filesystem::path& folder);

// Whether `code` says the disk (or the user's quota) is full.
bool isDiskFull(int code);

}  // namespace sdk::os
