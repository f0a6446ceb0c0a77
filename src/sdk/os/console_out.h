#pragma once

#include <string_view>

// The process's standard output and standard error, UTF-8 on every system.
namespace sdk::os {

// Writes all of `bytes` (a whole line in one call where the system allows);
// 0, or the errno value of the failed write (on every system).
int writeStdout(std::string_view bytes);
int writeStderr(std::string_view bytes);

// Somewhere else for the lines to go when there is no console (a Windows
// service).
class LineSink {
 public:
  LineSink() = default;
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;
  virtual ~LineSink() = default;
  // 0, or an error code.
  virtual int write(std::string_view bytes) = 0;
};

// From now on both streams' lines go to `sink` (not owned; it must outlive
// its use), or to the streams again for nullptr.
void redirectOutput(LineSink* sink);

namespace detail {
// The system's own write to standard output (`error` false) or standard
// error; one per system.
int writeStandard(bool error, std::string_view bytes);
}  // namespace detail

}  // namespace sdk::os
