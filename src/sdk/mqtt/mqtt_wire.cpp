#include "sdk/mqtt/mqtt_wire.h"

#include <algorithm>
#include <climits>
#include <string>

#include "sdk/os/error_text.h"

namespace sdk::mqtt {
namespace {

Error timeout(std::string_view what) {
  return Error("mqtt: " + std::string(what) + ": i/o timeout");
}

// Waits for `events` on `s` until `deadline`; false when it passed.
bool waitFor(os::Socket s, short events, Clock::time_point deadline, int& err) {
  err = 0;
  while (true) {
    const int left = msUntil(deadline);
    if (left <= 0) return false;
    os::PollEntry e{s, events, 0};
    const int n = os::poll(&e, 1, left);
    if (n > 0) return true;
    if (n < 0 && !os::interrupted(os::lastError())) {
      err = os::lastError();
      return true;
    }
  }
}

}  // namespace

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

Error sendAllBy(os::Socket s, std::string_view bytes, Clock::time_point deadline,
                std::string_view what) {
  while (!bytes.empty()) {
    const long w = os::sendSome(s, bytes.data(), bytes.size());
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    const int err = os::lastError();
    if (w < 0 && os::interrupted(err)) continue;
    if (w < 0 && !os::wouldBlock(err)) return Error(os::errorText(err));
    int pollErr = 0;
    if (!waitFor(s, os::kWritable, deadline, pollErr)) return timeout(what);
    if (pollErr) return Error(os::errorText(pollErr));
  }
  return {};
}

Error recvSomeBy(os::Socket s, char* buf, std::size_t size, std::size_t& got,
                 Clock::time_point deadline, std::string_view what) {
  got = 0;
  while (true) {
    const long r = os::recvSome(s, buf, size);
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      return {};
    }
    if (r == 0) return Error(kConnectionLost);
    const int err = os::lastError();
    if (os::interrupted(err)) continue;
    if (!os::wouldBlock(err)) return Error(os::errorText(err));
    int pollErr = 0;
    if (!waitFor(s, os::kReadable, deadline, pollErr)) return timeout(what);
    if (pollErr) return Error(os::errorText(pollErr));
  }
}

}  // namespace sdk::mqtt
