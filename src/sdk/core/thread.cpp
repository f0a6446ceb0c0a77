#include "sdk/core/thread.h"

#include <new>
#include <system_error>
#include <utility>

namespace sdk {

namespace {

template <class Thread, class Body>
Error start(Thread& t, Body body) {
  try {
    t = Thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error("cannot create thread: " + e.code().message());
  } catch (const std::bad_alloc&) {
    return Error("cannot create thread: out of memory");
  }
  return {};
}

}  // namespace

Error startThread(std::thread& t, std::function<void()> body) {
  return start(t, std::move(body));
}

Error startStoppableThread(std::jthread& t, std::function<void(std::stop_token)> body) {
  return start(t, std::move(body));
}

}  // namespace sdk
