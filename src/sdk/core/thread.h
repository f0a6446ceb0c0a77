#pragma once

#include <functional>
#include <thread>

#include "sdk/core/error.h"

// Starting a thread as an error value. The system refuses new threads under
// a task limit or when memory runs out, and std::thread reports that by
// throwing: left alone, that ends the whole process for one device.
namespace sdk {

// Starts `body` on `t` (which must not hold a running thread). On failure
// `t` is left empty and the error reads "cannot create thread: " and the
// system's reason.
Error startThread(std::thread& t, std::function<void()> body);

// How an owner starts its threads; tests pass one that fails.
using ThreadStarter = std::function<Error(std::thread&, std::function<void()>)>;

}  // namespace sdk
