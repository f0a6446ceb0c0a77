#include "sdk/mqtt/mqtt_wire.h"

#include <algorithm>
#include <climits>
#include <string>

#include "sdk/mqtt/mqtt_channel.h"

namespace sdk::mqtt {
namespace {

// Waits for `events` on the channel's socket until `deadline`; false when
// it passed.
bool waitFor(Channel& c, short events, Clock::time_point deadline) {
  while (true) {
    const int left = msUntil(deadline);
    if (left <= 0) return false;
    os::PollEntry e{c.socket(), events, 0};
    const int n = os::poll(&e, 1, left);
    // An interrupted poll starts over with the time that is left. Other poll errors count as
    // ready, so that the caller's next send or recv reports the cause.
    if (n != 0 && !(n < 0 && os::interrupted(os::lastError()))) return true;
  }
}

}  // namespace

int msUntil(Clock::time_point t) {
  // Less than a full millisecond rounds down to 0 and counts as passed; a far deadline such as
  // time_point::max() is capped at INT_MAX.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

Error sendAllBy(Channel& c, std::string_view bytes, Clock::time_point deadline,
                std::string_view timeoutText) {
  while (!bytes.empty()) {
    Channel::Io io = c.send(bytes.data(), bytes.size());
    if (io.n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(io.n));
      continue;
    }
    if (io.waitFor == 0) return Error(io.why.empty() ? kConnectionLost : io.why);
    if (!waitFor(c, io.waitFor, deadline))
      return Error(ErrorCode::Timeout, std::string(timeoutText));
  }
  return {};
}

Error recvSomeBy(Channel& c, char* buf, std::size_t size, std::size_t& got,
                 Clock::time_point deadline, std::string_view timeoutText) {
  got = 0;
  while (true) {
    Channel::Io io = c.recv(buf, size);
    if (io.n > 0) {
      got = static_cast<std::size_t>(io.n);
      return {};
    }
    if (io.n == 0) return Error(kConnectionLost);
    if (io.waitFor == 0) return Error(io.why);
    if (!waitFor(c, io.waitFor, deadline))
      return Error(ErrorCode::Timeout, std::string(timeoutText));
  }
}

}  // namespace sdk::mqtt
