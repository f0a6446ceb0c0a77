#include "sdk/core/thread.h"

#include <new>
#include <system_error>
#include <utility>

namespace sdk {

Error startThread(std::thread& t, std::function<void()> body) {
  try {
    t = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error("cannot create thread: " + e.code().message());
  } catch (const std::bad_alloc&) {
    return Error("cannot create thread: out of memory");
  }
  return {};
}

}  // namespace sdk
