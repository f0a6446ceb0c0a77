/*
 * Sends the lines of both streams to one process-wide sink while one is set, otherwise to the
 * system's own write.
 */
#include "sdk/os/console_out.h"

#include <atomic>

namespace sdk::os {
namespace {

std::atomic<LineSink*> gRedirect{nullptr};

int writeTo(bool error, std::string_view bytes) {
  if (LineSink* sink = gRedirect.load(std::memory_order_acquire)) return sink->write(bytes);
  return detail::writeStandard(error, bytes);
}

}  // namespace

int writeStdout(std::string_view bytes) {
  return writeTo(false, bytes);
}

int writeStderr(std::string_view bytes) {
  return writeTo(true, bytes);
}

// The release pairs with the acquire in writeTo, so a thread that sees the sink also sees it fully
// built.
void redirectOutput(LineSink* sink) {
  gRedirect.store(sink, std::memory_order_release);
}

}  // namespace sdk::os
