#pragma once

#include "sdk/os/socket.h"

namespace sdk::os {

// Something to wait on beside a socket that another thread can make ready
// to end the wait. Once signalled it stays ready until cleared.
class Wake {
 public:
  Wake() = default;
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // 0, or the error code of the failed step.
  int open();
  // For a kReadable entry of poll(); kNoSocket until open() succeeded.
  Socket pollable() const { return handle_; }
  // Never blocks; a failure cannot be acted on, so none is reported.
  void signal();
  // Makes it not ready again; a signal() after the clear() is not lost.
  // Only the waiting thread clears.
  void clear();

 private:
  Socket handle_ = kNoSocket;
};

}  // namespace sdk::os
