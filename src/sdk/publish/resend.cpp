// Sending what the on-disk buffer kept: messages encoded when they were
// first sent, framed again for the broker. The buffer's sender keeps two
// resends in flight, so that the broker's window (QoS 1 PUBACKs, AMQP
// publisher confirms) never runs dry while the last batch is acknowledged.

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

// The routing keys of the messages, one after the other in `keys`, and the
// messages over them.
void keyAll(std::span<const EncodedPoint> messages, std::string& keys,
            std::vector<AmqpMessage>& batch) {
  keys.clear();
  for (const EncodedPoint& m : messages) keys.append(kDataRoutingPrefix).append(m.uid);
  batch.clear();
  std::size_t at = 0;
  for (const EncodedPoint& m : messages) {
    const std::size_t len = kDataRoutingPrefix.size() + m.uid.size();
    batch.push_back(AmqpMessage{std::string_view(keys).substr(at, len), m.body});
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
  keyAll(messages, keys, batch);
  return rabbit_->publishAll("data", batch, err);
}

void AmqpDataSink::resendBegin(std::span<const EncodedPoint> messages) {
  if (!rabbit_) {
    DataSink::resendBegin(messages);
    return;
  }
  if (!pipe_) pipe_ = rabbit_->openPipe();
  ++piped_;
  keyAll(messages, keys_, batch_);
  Error err;  // kept by the pipe for resendEnd
  (void)pipe_->send("data", batch_, err);
}

std::size_t AmqpDataSink::resendEnd(Error& err) {
  if (!rabbit_) return DataSink::resendEnd(err);
  err = {};
  if (!pipe_ || piped_ == 0) return 0;
  const std::size_t taken = pipe_->await(err);
  // Idle, the channel goes back to the pool; after a loss the next resend
  // opens one on the connection made since.
  if (--piped_ == 0) pipe_.reset();
  return taken;
}

}  // namespace sdk
