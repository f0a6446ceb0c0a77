// QoS 1: every PUBLISH of a data batch carries a packet id and counts as
// written only once the broker's PUBACK for it has come. At most
// maxInFlight packets wait for theirs; a publisher whose batch finds the
// window full waits for room, and then for its own acknowledgements, with
// the lock released, so that the I/O thread reads the PUBACKs and other
// publishers keep writing meanwhile. A sender may also part the two waits
// (sendBatch, awaitBatch) and send its next batch while the last one's
// PUBACKs still come, so that the window never runs dry between batches. A
// lost connection wakes every waiter; each batch then knows exactly which
// of its messages the broker took.

#include <algorithm>
#include <string>

#include "sdk/mqtt/mqtt_session.h"

namespace sdk {
namespace {

constexpr const char* kAckLost = "puback not received, disconnecting";

void putId(std::string& buf, std::size_t at, std::uint16_t id) {
  buf[at] = static_cast<char>(id >> 8);
  buf[at + 1] = static_cast<char>(id & 0xff);
}

}  // namespace

std::uint16_t MqttSession::nextIdLocked() {
  // The window is far smaller than the id space: a free id is near.
  do {
    lastId_ = static_cast<std::uint16_t>(lastId_ == 0xffff ? 1 : lastId_ + 1);
  } while (inFlight_.count(lastId_) != 0);
  return lastId_;
}

void MqttSession::ackLocked(std::uint16_t id) {
  auto it = inFlight_.find(id);
  // A PUBACK for no packet of ours: a broker fault that costs nothing.
  if (it == inFlight_.end()) return;
  PublishBatch& b = *it->second.batch;
  b.done_[it->second.index] = 1;
  --b.unacked_;
  inFlight_.erase(it);
  lastAck_ = Clock::now();
  // A waiter wakes only for what it waits for: its batch done, or room in
  // the window; not once per PUBACK.
  const std::size_t window = static_cast<std::size_t>(std::max(1, opts_.maxInFlight));
  if (b.unacked_ == 0 ||
      (roomWaiters_ > 0 && window - std::min(window, inFlight_.size()) >= roomStepLocked())) {
    acked_.notifyAll();
  }
}

// A broker that answers PINGREQs but takes no PUBLISH is as good as gone.
// The limit leaves a silent broker to the keep-alive, which notices it
// within one keep-alive period and the ping time-out.
Error MqttSession::ackOverdueLocked() const {
  if (inFlight_.empty()) return {};
  const auto limit = std::chrono::seconds(2 * opts_.keepAliveSec + opts_.pingTimeoutSec);
  if (Clock::now() - lastAck_ >= limit) return Error(kAckLost);
  return {};
}

// Numbers the packets [from, from + count) and writes them in one go;
// how many went out whole.
std::size_t MqttSession::sendWindowLocked(PublishBatch& batch, std::size_t from, std::size_t count,
                                          Error& err) {
  if (inFlight_.empty()) lastAck_ = Clock::now();
  for (std::size_t i = from; i < from + count; ++i) {
    const std::uint16_t id = nextIdLocked();
    putId(batch.buf_, batch.ids_[i], id);
    inFlight_.emplace(id, InFlight{&batch, i});
    ++batch.unacked_;
  }
  const std::size_t begin = from == 0 ? 0 : batch.ends_[from - 1];
  const std::size_t end = batch.ends_[from + count - 1];
  std::size_t sent = 0;
  err = writeLocked(std::string_view(batch.buf_).substr(begin, end - begin), sent,
                    Clock::time_point::max(), true);
  return err ? 0 : count;
}

// A waiter for room wakes once a quarter of the window is free, not for
// every PUBACK: the packets then go out many to a write.
std::size_t MqttSession::roomStepLocked() const {
  const std::size_t window = static_cast<std::size_t>(std::max(1, opts_.maxInFlight));
  return std::max<std::size_t>(1, window / 4);
}

std::size_t MqttSession::publishAckedLocked(PublishBatch& batch, Error& err) {
  sendAckedLocked(batch, err);
  return awaitAckedLocked(batch, err);
}

std::size_t MqttSession::sendAckedLocked(PublishBatch& batch, Error& err) {
  batch.unacked_ = 0;
  const auto waitSlice = std::chrono::milliseconds(std::max(1, opts_.checkIntervalMs));
  const std::size_t window = static_cast<std::size_t>(std::max(1, opts_.maxInFlight));
  std::size_t next = 0;
  while (next < batch.size() && !err) {
    if (state_.load() != State::Connected || stopping_) break;
    const std::size_t free = window - std::min(window, inFlight_.size());
    if (free < std::min(roomStepLocked(), batch.size() - next)) {
      // The I/O thread reads the PUBACKs and keeps the time limits.
      ++roomWaiters_;
      acked_.waitFor(io_, waitSlice);
      --roomWaiters_;
      continue;
    }
    const std::size_t n = std::min(free, batch.size() - next);
    next += sendWindowLocked(batch, next, n, err);
    if (err) lostLocked(err);
  }
  return next;
}

std::size_t MqttSession::awaitAckedLocked(PublishBatch& batch, Error& err) {
  const auto waitSlice = std::chrono::milliseconds(std::max(1, opts_.checkIntervalMs));
  while (batch.unacked_ > 0 && state_.load() == State::Connected && !stopping_) {
    acked_.waitFor(io_, waitSlice);
  }
  // After a loss the window is emptied: nothing of this batch is awaited.
  for (auto it = inFlight_.begin(); it != inFlight_.end();) {
    it = it->second.batch == &batch ? inFlight_.erase(it) : std::next(it);
  }
  batch.unacked_ = 0;
  const auto acked =
      static_cast<std::size_t>(std::count(batch.done_.begin(), batch.done_.end(), 1));
  if (acked < batch.size() && !err) {
    err = state_.load() == State::Lost ? lostErr_ : Error(ErrorCode::NotConnected, "Not Connected");
  }
  return acked;
}

}  // namespace sdk
