#include <cxxabi.h>

#include "sdk/os/thread_exit.h"

namespace sdk::os {

// The first registration of a thread_local destructor makes the C++
// runtime's key; one for nothing, on the main thread, makes it before the
// emulated TLS makes its own, so destructors run while the storage lives.
void orderThreadExit() {
  static const int once = [] {
    return __cxxabiv1::__cxa_thread_atexit(
        +[](void*) {}, nullptr, nullptr);
  }();
  (void)once;
}

}  // namespace sdk::os
