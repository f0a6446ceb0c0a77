#include "sdk/os/thread_exit.h"

namespace sdk::os {

// glibc runs thread_local destructors before it frees the storage.
void orderThreadExit() {}

}  // namespace sdk::os
