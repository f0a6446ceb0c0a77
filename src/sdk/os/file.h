#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace sdk::os {

struct FileRead {
  enum class Refused : unsigned char {
    None,
    NotRegular,  // a FIFO, a device, a socket: its read could block or never end
    TooLarge,    // more than the caller's limit
  };
  int err = 0;              // 0, or the errno of the failed step
  bool failedOpen = false;  // whether that step was opening the file
  Refused refused = Refused::None;

  bool ok() const { return err == 0 && refused == Refused::None; }
};

// Appends the whole content of `path` to `out`, when it is a regular file
// of at most `maxBytes`; anything else is refused before it is read, or
// as soon as the limit is passed (a file growing meanwhile). The file is
// opened so that a FIFO never blocks the caller. Paths are taken as the
// system's own (UTF-16 on Windows), so any folder name works.
FileRead readWholeFile(const std::filesystem::path& path, std::string& out, std::size_t maxBytes);

}  // namespace sdk::os
