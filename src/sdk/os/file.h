#pragma once

#include <filesystem>
#include <string>

namespace sdk::os {

struct FileRead {
  int err = 0;              // 0, or the errno of the failed step
  bool failedOpen = false;  // whether that step was opening the file
};

// Appends the whole content of `path` to `out`. Paths are taken as the
// system's own (UTF-16 on Windows), so any folder name works.
FileRead readWholeFile(const std::filesystem::path& path, std::string& out);

}  // namespace sdk::os
