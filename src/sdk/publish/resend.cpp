// Sending what the on-disk buffer kept: messages encoded when they were
// first sent, framed again for the broker. The buffer's sender keeps two
// resends in flight, so that the broker's window (QoS 1 PUBACKs, AMQP
// publisher confirms) never runs dry while the last batch is acknowledged.
// Over AMQP each resend is spread over a few channels by device: RabbitMQ
// works each channel in one process of its own, and one channel held the
// drain to what that process could do.

#include <string>
#include <vector>

#include "sdk/publish/data_sink.h"
#include "sdk/publish/publish.h"

namespace sdk {
namespace {

// Frames the messages into `batch`, from the first, until one cannot be
// framed; how many were.
std::size_t frameAll(PublishBatch& batch, int qos, std::span<const EncodedPoint> messages) {
  thread_local std::string topic;
  batch.reset(qos);
  std::size_t framed = 0;
  for (const EncodedPoint& m : messages) {
    topic.assign(kDataTopicPrefix).append(m.uid);
    batch.begin(topic).append(m.body);
    // Framed when it was first sent, so it frames now; a message that
    // cannot is let go rather than blocking every one behind it.
    if (batch.end()) break;
    ++framed;
  }
  return framed;
}

// How many messages, from the first, are settled once the client has
// done with the batch: those done, and the first that could not be framed
// when every one before it is.
std::size_t takenOf(const PublishBatch& batch, std::size_t framed, std::size_t total) {
  if (framed == 0) return total == 0 ? 0 : 1;
  std::size_t n = 0;
  while (n < framed && batch.done(n)) ++n;
  if (n == framed && framed < total) ++n;
  return n;
}

// The routing keys of the messages `pick` takes (by index), one after the
// other in `keys`, and those messages over them.
template <class Pick>
void keyAll(std::span<const EncodedPoint> messages, std::string& keys,
            std::vector<AmqpMessage>& batch, Pick pick) {
  keys.clear();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (pick(i)) keys.append(kDataRoutingPrefix).append(messages[i].uid);
  }
  batch.clear();
  std::size_t at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!pick(i)) continue;
    const std::size_t len = kDataRoutingPrefix.size() + messages[i].uid.size();
    batch.push_back(AmqpMessage{std::string_view(keys).substr(at, len), messages[i].body});
    at += len;
  }
}

}  // namespace

void DataSink::resendBegin(std::span<const EncodedPoint> messages) {
  Settled& s = settled_[(settledFirst_ + settledCount_) % kResendDepth];
  ++settledCount_;
  s.taken = resend(messages, s.err);
}

std::size_t DataSink::resendEnd(Error& err) {
  if (settledCount_ == 0) {
    err = {};
    return 0;
  }
  Settled& s = settled_[settledFirst_];
  settledFirst_ = (settledFirst_ + 1) % kResendDepth;
  --settledCount_;
  err = std::move(s.err);
  return s.taken;
}

std::size_t MqttDataSink::resend(std::span<const EncodedPoint> messages, Error& err) {
  err = {};
  if (!mqtt_) {
    err = Error(ErrorCode::NotConnected, "Not Connected");
    return 0;
  }
  thread_local PublishBatch batch;
  const std::size_t framed = frameAll(batch, mqtt_->batchQos(), messages);
  if (framed > 0) (void)mqtt_->publishBatch(batch, err);
  return takenOf(batch, framed, messages.size());
}

void MqttDataSink::resendBegin(std::span<const EncodedPoint> messages) {
  if (!mqtt_) {
    DataSink::resendBegin(messages);
    return;
  }
  Flight& f = flights_[(flightFirst_ + flightCount_) % kResendDepth];
  ++flightCount_;
  f.err = {};
  f.total = messages.size();
  f.framed = frameAll(f.batch, mqtt_->batchQos(), messages);
  if (f.framed > 0) (void)mqtt_->sendBatch(f.batch, f.err);
}

std::size_t MqttDataSink::resendEnd(Error& err) {
  if (!mqtt_) return DataSink::resendEnd(err);
  err = {};
  if (flightCount_ == 0) return 0;
  Flight& f = flights_[flightFirst_];
  flightFirst_ = (flightFirst_ + 1) % kResendDepth;
  --flightCount_;
  if (f.framed > 0) (void)mqtt_->awaitBatch(f.batch, err);
  if (!err) err = std::move(f.err);
  return takenOf(f.batch, f.framed, f.total);
}

std::size_t AmqpDataSink::resend(std::span<const EncodedPoint> messages, Error& err) {
  err = {};
  if (!rabbit_) {
    err = Error(ErrorCode::NotConnected, "amqp: no connection");
    return 0;
  }
  thread_local std::string keys;
  thread_local std::vector<AmqpMessage> batch;
  keyAll(messages, keys, batch, [](std::size_t) { return true; });
  return rabbit_->publishAll("data", batch, err);
}

AmqpDataSink::Lane AmqpDataSink::laneOf(std::string_view uid) {
  // A batch holds runs of one device's points: the last one found first.
  if (lastLane_ < lanes_.size() && lanes_[lastLane_].first == uid) return lanes_[lastLane_].second;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i].first == uid) {
      lastLane_ = i;
      return lanes_[i].second;
    }
  }
  // Round the lanes in the order the uids come, so that a few devices
  // spread evenly.
  const auto lane = static_cast<Lane>(lanes_.size() % kLanes);
  lastLane_ = lanes_.size();
  lanes_.emplace_back(std::string(uid), lane);
  return lane;
}

void AmqpDataSink::sendLane(std::span<const EncodedPoint> messages, const Spread& s, Lane lane) {
  keyAll(messages, lane_.keys, lane_.messages, [&](std::size_t i) { return s.lane[i] == lane; });
  if (!pipes_[lane]) pipes_[lane] = rabbit_->openPipe();
  Error err;  // kept by the pipe for resendEnd
  (void)pipes_[lane]->send("data", lane_.messages, err);
}

void AmqpDataSink::resendBegin(std::span<const EncodedPoint> messages) {
  if (!rabbit_) {
    DataSink::resendBegin(messages);
    return;
  }
  Spread& s = spreads_[(spreadFirst_ + piped_) % kResendDepth];
  ++piped_;
  s.lane.clear();
  s.count.fill(0);
  for (const EncodedPoint& m : messages) {
    const Lane lane = laneOf(m.uid);
    s.lane.push_back(lane);
    ++s.count[lane];
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    if (s.count[lane] > 0) sendLane(messages, s, static_cast<Lane>(lane));
  }
}

std::size_t AmqpDataSink::resendEnd(Error& err) {
  if (!rabbit_) return DataSink::resendEnd(err);
  err = {};
  if (piped_ == 0) return 0;
  const Spread& s = spreads_[spreadFirst_];
  spreadFirst_ = (spreadFirst_ + 1) % kResendDepth;
  --piped_;
  std::array<std::size_t, kLanes> taken{};
  std::array<Error, kLanes> errs;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    if (s.count[lane] > 0) taken[lane] = pipes_[lane]->await(errs[lane]);
  }
  // Settled up to the first message its lane's broker channel did not
  // take; what the other lanes took after it goes again (at least once).
  std::array<std::size_t, kLanes> seen{};
  std::size_t n = 0;
  while (n < s.lane.size() && seen[s.lane[n]] < taken[s.lane[n]]) ++seen[s.lane[n++]];
  if (n < s.lane.size()) {
    err = std::move(errs[s.lane[n]]);
    for (std::size_t lane = 0; !err && lane < kLanes; ++lane) err = std::move(errs[lane]);
    if (!err) err = Error("amqp: the broker did not acknowledge every message");
  }
  letGoIfIdle();
  return n;
}

// Idle, the channels go back to the pool; after a loss the next resend
// opens them on the connection made since.
void AmqpDataSink::letGoIfIdle() {
  if (piped_ != 0) return;
  for (std::unique_ptr<AmqpPipe>& p : pipes_) p.reset();
  lanes_.clear();
  lastLane_ = 0;
}

}  // namespace sdk
