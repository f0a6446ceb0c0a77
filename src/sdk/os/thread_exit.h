#pragma once

namespace sdk::os {

// Call first thing in main(), before any thread_local is touched. On
// Windows (mingw-w64, GCC's emulated TLS over winpthreads) a thread's
// thread_local storage and the destructors of its thread_local objects are
// both released through thread-specific keys, in the order the keys were
// made; the storage's key, made at the first thread_local access, would
// otherwise come first, and a thread ending (a device's sender at a
// reload) would run its destructors on freed memory. A no-op elsewhere.
void orderThreadExit();

}  // namespace sdk::os
