// A batch of PUBLISH packets built in place: room for a head is left before
// the topic, the payload is appended by the caller, and end() writes the
// head, so that the batch is one contiguous run of packets. The room left
// is the previous packet's head: a device's messages are of much the same
// size, so the message is seldom moved to fit its head.

#include <cstring>
#include <string>

#include "sdk/mqtt/mqtt_client.h"
#include "sdk/mqtt/mqtt_packet.h"

namespace sdk {

Error checkPublish(std::string_view topic, std::size_t payloadSize) {
  if (std::string_view fault = mqtt::publishTopicFault(topic); !fault.empty()) {
    return Error("mqtt: invalid topic: " + std::string(fault));
  }
  // QoS 1 adds a packet id; the limit holds for either.
  if (payloadSize > mqtt::kMaxRemainingLength - 4 - topic.size()) {
    return Error(ErrorCode::TooLarge, "mqtt: payload too large");
  }
  return {};
}

void PublishBatch::reset(int qos) {
  buf_.clear();
  ends_.clear();
  ids_.clear();
  done_.clear();
  qos_ = qos == 1 ? 1 : 0;
}

std::string& PublishBatch::begin(std::string_view topic) {
  start_ = buf_.size();
  buf_.append(headRoom_, '\0');
  topicAt_ = buf_.size();
  topicSize_ = topic.size();
  buf_.append(topic);
  if (qos_ == 1) buf_.append(2, '\0');
  return buf_;
}

std::string_view PublishBatch::packet(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(buf_).substr(begin, ends_[i] - begin);
}

void PublishBatch::markDone(std::size_t i) {
  if (done_.size() < ends_.size()) done_.resize(ends_.size(), 0);
  done_[i] = 1;
}

void PublishBatch::drop() {
  buf_.resize(start_);
}

// Moves the topic and payload so that a head of n bytes fits before them.
void PublishBatch::fitHead(std::size_t n) {
  const std::size_t tail = buf_.size() - topicAt_;
  if (n > headRoom_) buf_.resize(buf_.size() + (n - headRoom_));
  std::memmove(buf_.data() + start_ + n, buf_.data() + topicAt_, tail);
  buf_.resize(start_ + n + tail);
  topicAt_ = start_ + n;
  headRoom_ = n;
}

Error PublishBatch::end() {
  const std::size_t idSize = qos_ == 1 ? 2 : 0;
  const std::string_view topic(buf_.data() + topicAt_, topicSize_);
  const std::size_t body = buf_.size() - topicAt_ - topicSize_;
  // One device's points share a topic: it is checked once for the run.
  if (topic != checkedTopic_) {
    if (Error e = checkPublish(topic, 0)) {
      drop();
      return e;
    }
    checkedTopic_.assign(topic);
  }
  unsigned char head[mqtt::kMaxPublishHeader];
  const std::size_t n = mqtt::encodePublishHead(topic, body, head, qos_);
  if (n == 0) {
    drop();
    return Error(ErrorCode::TooLarge, "mqtt: payload too large");
  }
  if (n != headRoom_) fitHead(n);
  std::memcpy(buf_.data() + start_, head, n);
  if (idSize) ids_.push_back(start_ + n + topicSize_);
  ends_.push_back(buf_.size());
  return {};
}

}  // namespace sdk
