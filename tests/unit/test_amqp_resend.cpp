// The AMQP sink's resends in two halves against a fake connection whose
// channels (pipes) can be made to take only part of a send: a device keeps
// one channel, the channels share the work, and what is settled is the
// prefix every channel took.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdk/publish/data_sink.h"

namespace {

// What one pipe was given, in order.
struct PipeLog {
  std::vector<std::string> keys;
  std::vector<std::string> bodies;
  // The sends not awaited yet: how many of each the broker takes.
  std::vector<std::size_t> takes;
};

class FakeRabbit : public sdk::AmqpConnection {
 public:
  bool isClosed() const override { return false; }
  sdk::Error close() override { return {}; }
  sdk::Error publish(std::string_view, std::string_view, std::string_view) override {
    return sdk::Error("the resends go through pipes");
  }
  std::unique_ptr<sdk::AmqpPipe> openPipe() override;

  std::vector<PipeLog> pipes;  // every pipe opened, in order
  std::size_t open = 0;        // pipes alive now
  // The body whose channel takes nothing from it on: a broker channel that
  // refused it, and every later message on it.
  std::string refuseFrom;
};

class FakePipe : public sdk::AmqpPipe {
 public:
  FakePipe(FakeRabbit& r, std::size_t index) : r_(r), index_(index) { ++r_.open; }
  ~FakePipe() override { --r_.open; }
  std::size_t send(std::string_view, std::span<const sdk::AmqpMessage> messages,
                   sdk::Error&) override {
    PipeLog& log = r_.pipes[index_];
    std::size_t take = 0;
    for (const sdk::AmqpMessage& m : messages) {
      log.keys.emplace_back(m.routingKey);
      log.bodies.emplace_back(m.body);
      if (m.body == r_.refuseFrom) refused_ = true;
      if (!refused_) ++take;
    }
    log.takes.push_back(take);
    return messages.size();
  }
  std::size_t await(sdk::Error& err) override {
    PipeLog& log = r_.pipes[index_];
    const std::size_t take = log.takes.front();
    log.takes.erase(log.takes.begin());
    if (refused_) err = sdk::Error(sdk::ErrorCode::Refused, "refused");
    return take;
  }

 private:
  FakeRabbit& r_;
  std::size_t index_;
  bool refused_ = false;
};

std::unique_ptr<sdk::AmqpPipe> FakeRabbit::openPipe() {
  pipes.emplace_back();
  return std::make_unique<FakePipe>(*this, pipes.size() - 1);
}

// Messages of `devices` devices, `each` apiece, interleaved in runs of
// `run` as the batch sender writes them; bodies "<uid>#<n>".
struct Messages {
  std::vector<std::string> uids;
  std::vector<std::string> bodies;
  std::vector<sdk::EncodedPoint> views;

  Messages(int devices, int each, int run) {
    for (int start = 0; start < each; start += run) {
      for (int d = 0; d < devices; ++d) {
        for (int k = start; k < std::min(each, start + run); ++k) {
          uids.push_back("dev" + std::to_string(d));
          bodies.push_back(uids.back() + "#" + std::to_string(k));
        }
      }
    }
    for (std::size_t i = 0; i < uids.size(); ++i) views.push_back({uids[i], bodies[i]});
  }
  std::span<const sdk::EncodedPoint> slice(std::size_t from, std::size_t n) const {
    return std::span<const sdk::EncodedPoint>(views).subspan(from, n);
  }
};

TEST(AmqpResend, EachDeviceKeepsOneChannelInOrderAndTheChannelsShareTheWork) {
  FakeRabbit rabbit;
  sdk::AmqpDataSink sink(&rabbit);
  const Messages m(4, 96, 32);
  const std::size_t half = m.views.size() / 2;
  sink.resendBegin(m.slice(0, half));
  sink.resendBegin(m.slice(half, m.views.size() - half));
  sdk::Error err;
  EXPECT_EQ(sink.resendEnd(err), half);
  EXPECT_FALSE(err);
  EXPECT_EQ(sink.resendEnd(err), m.views.size() - half);
  EXPECT_FALSE(err);
  // Four devices over four channels: one each, every message once, each
  // device's in the order given, under its own routing key.
  ASSERT_EQ(rabbit.pipes.size(), 4u);
  std::set<std::string> seen;
  for (const PipeLog& p : rabbit.pipes) {
    ASSERT_FALSE(p.bodies.empty());
    const std::string uid = p.bodies.front().substr(0, p.bodies.front().find('#'));
    EXPECT_FALSE(seen.contains(uid)) << uid << " on two channels";
    seen.insert(uid);
    ASSERT_EQ(p.bodies.size(), 96u);
    for (std::size_t k = 0; k < p.bodies.size(); ++k) {
      EXPECT_EQ(p.bodies[k], uid + "#" + std::to_string(k));
      EXPECT_EQ(p.keys[k], "data." + uid);
    }
  }
  // Idle, the channels are let go.
  EXPECT_EQ(rabbit.open, 0u);
}

TEST(AmqpResend, MoreDevicesThanChannelsShareThemAndStayOnTheirOwn) {
  FakeRabbit rabbit;
  sdk::AmqpDataSink sink(&rabbit);
  const Messages m(7, 10, 5);
  sink.resendBegin(m.slice(0, 30));
  sink.resendBegin(m.slice(30, 40));
  sdk::Error err;
  EXPECT_EQ(sink.resendEnd(err) + sink.resendEnd(err), 70u);
  ASSERT_EQ(rabbit.pipes.size(), 4u);
  std::map<std::string, std::size_t> channelOf;
  for (std::size_t i = 0; i < rabbit.pipes.size(); ++i) {
    for (const std::string& key : rabbit.pipes[i].keys) {
      auto [it, added] = channelOf.emplace(key, i);
      EXPECT_EQ(it->second, i) << key << " on two channels";
    }
  }
  EXPECT_EQ(channelOf.size(), 7u);
}

// Where a channel stops taking, the settled count stops: the first message
// it did not take and everything after it, on every channel, go again.
TEST(AmqpResend, SettledUpToTheFirstMessageAChannelDidNotTake) {
  struct Case {
    std::string refuseFrom;
    std::size_t first, second;  // settled of each resend
  };
  // Devices in runs of 4: dev0#0-3 dev1#0-3 dev2#0-3 dev3#0-3 dev0#4-7 ...
  const Case cases[] = {
      {"", 32, 32},
      // The first resend's 10th message; in the second, dev0 and dev1 ran
      // on other channels before dev2#8.
      {"dev2#1", 9, 8},
      {"dev0#0", 0, 0},    // the first resend's first message
      {"dev3#7", 31, 12},  // its last
      {"dev1#8", 32, 4},   // the second resend's 5th
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("refused from " + c.refuseFrom);
    FakeRabbit rabbit;
    rabbit.refuseFrom = c.refuseFrom;
    sdk::AmqpDataSink sink(&rabbit);
    const Messages m(4, 16, 4);
    sink.resendBegin(m.slice(0, 32));
    sink.resendBegin(m.slice(32, 32));
    sdk::Error err;
    EXPECT_EQ(sink.resendEnd(err), c.first);
    EXPECT_EQ(static_cast<bool>(err), c.first < 32);
    if (c.first < 32) {
      EXPECT_TRUE(err.is(sdk::ErrorCode::Refused)) << err.text();
    }
    EXPECT_EQ(sink.resendEnd(err), c.second);
    EXPECT_EQ(static_cast<bool>(err), c.second < 32);
  }
}

TEST(AmqpResend, WithoutAConnectionNothingIsTaken) {
  sdk::AmqpDataSink sink(nullptr);
  const Messages m(2, 4, 2);
  sink.resendBegin(m.slice(0, 8));
  sdk::Error err;
  EXPECT_EQ(sink.resendEnd(err), 0u);
  EXPECT_TRUE(err.is(sdk::ErrorCode::NotConnected));
}

}  // namespace
