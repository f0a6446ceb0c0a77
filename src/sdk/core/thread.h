#pragma once

#include <functional>
#include <stop_token>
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

// The same for a thread that is asked to stop through its stop token: the
// owner's request_stop() (or the jthread's destruction) sets it.
Error startStoppableThread(std::jthread& t, std::function<void(std::stop_token)> body);

// How an owner starts its stoppable threads; tests pass one that fails.
using ThreadStarter = std::function<Error(std::jthread&, std::function<void(std::stop_token)>)>;

}  // namespace sdk
