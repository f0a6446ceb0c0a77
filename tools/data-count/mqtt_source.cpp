// The MQTT side of data-count: a plain socket, large reads straight into
// the driver's own packet reader, and the PUBLISH packets taken from its
// buffer in place. A subscriber that costs as much as the broker would take
// the CPU the publishers under test need, so no client library here: QoS 0
// subscriptions need only CONNECT, SUBSCRIBE, PINGREQ and the packets the
// broker sends back, framed by the driver's own codec.

#include <charconv>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/text.h"
#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/os/socket.h"
#include "sdk/os/tcp_connect.h"
#include "source.h"

namespace datacount {
namespace {

using Clock = std::chrono::steady_clock;

// A packet larger than this ends the count rather than the memory.
constexpr std::size_t kMaxPacket = 64u << 20;
constexpr int kKeepAliveSec = 60;

class MqttSource final : public Source {
 public:
  explicit MqttSource(const MqttSourceOptions& o) : o_(o) {}
  ~MqttSource() override { sdk::os::closeSocket(socket_); }
  MqttSource(const MqttSource&) = delete;
  MqttSource& operator=(const MqttSource&) = delete;

  sdk::Error open() {
    if (sdk::Error e = dial()) return e;
    std::string hello;
    const std::string id = o_.session.empty()
                               ? "data-count-" + std::to_string(std::random_device{}() % 100000000)
                               : o_.session;
    const std::vector<std::string> f = filters();
    const std::vector<std::string_view> views(f.begin(), f.end());
    const sdk::mqtt::ConnectFields hi{.clientId = id,
                                      .keepAliveSec = kKeepAliveSec,
                                      .username = {},
                                      .password = {},
                                      .cleanSession = o_.session.empty()};
    if (!sdk::mqtt::appendConnect(hello, hi) || !sdk::mqtt::appendSubscribe(hello, 1, views, 0)) {
      return sdk::Error("a topic filter that cannot be subscribed to");
    }
    if (sdk::Error e = send(hello)) return e;
    // CONNACK, then SUBACK, within 10 s.
    const auto limit = Clock::now() + std::chrono::seconds(10);
    // Whatever follows the SUBACK (retained $SYS values) stays in the buffer
    // for the first poll() of the caller.
    opening_ = true;
    Tally none;
    while (!subscribed_) {
      if (Clock::now() >= limit) return sdk::Error("no SUBACK from the broker within 10 s");
      if (sdk::Error e = poll(100, none)) return e;
    }
    opening_ = false;
    return {};
  }

  sdk::Error poll(int timeoutMs, Tally& tally) override {
    if (Clock::now() - lastSend_ >= std::chrono::seconds(kKeepAliveSec / 2)) {
      std::string ping;
      sdk::mqtt::appendPingreq(ping);
      if (sdk::Error e = send(ping)) return e;
    }
    sdk::os::PollEntry p{socket_, sdk::os::kReadable, 0};
    int n = sdk::os::poll(&p, 1, timeoutMs);
    if (n < 0 && !sdk::os::interrupted(sdk::os::lastError()))
      return sdk::Error("poll: " + sdk::text::errnoText(sdk::os::lastError()));
    if (n <= 0) return reader_.pending() > 0 && !opening_ ? takePackets(tally) : sdk::Error();
    // Read what is there, in large pieces, then take the packets out.
    long got = sdk::os::recvSome(socket_, reader_.prepare(kRead), kRead);
    if (got == 0) return sdk::Error("the broker closed the connection");
    if (got < 0) {
      int err = sdk::os::lastError();
      if (sdk::os::interrupted(err) || sdk::os::wouldBlock(err)) return {};
      return sdk::Error("read: " + sdk::text::errnoText(err));
    }
    reader_.commit(static_cast<std::size_t>(got));
    return takePackets(tally);
  }

 private:
  static constexpr std::size_t kRead = std::size_t{256} * 1024;

  std::vector<std::string> filters() const {
    std::vector<std::string> f{o_.topic};
    if (!o_.brokerCounter.empty()) f.push_back(o_.brokerCounter);
    return f;
  }

  sdk::Error dial() {
    auto limit = Clock::now() + std::chrono::seconds(10);
    sdk::os::TcpDialed d = sdk::os::dialTcp(o_.host.c_str(), o_.port, limit);
    if (d.socket == sdk::os::kNoSocket) {
      return sdk::Error("cannot subscribe at " + o_.host + ":" + std::to_string(o_.port) + ": " +
                        (d.timedOut ? std::string("i/o timeout") : d.why));
    }
    socket_ = d.socket;
    return {};
  }

  // The socket does not block: a full send buffer is waited out, at most
  // 10 s at a time.
  sdk::Error send(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = sdk::os::sendSome(socket_, bytes.data(), bytes.size());
      if (n < 0) {
        int err = sdk::os::lastError();
        if (sdk::os::interrupted(err)) continue;
        if (!sdk::os::wouldBlock(err)) return sdk::Error("write: " + sdk::text::errnoText(err));
        sdk::os::PollEntry p{socket_, sdk::os::kWritable, 0};
        if (sdk::os::poll(&p, 1, 10000) <= 0) return sdk::Error("write: i/o timeout");
        continue;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    lastSend_ = Clock::now();
    return {};
  }

  // Files every complete packet of the buffer and keeps the rest.
  sdk::Error takePackets(Tally& tally) {
    const std::int64_t now = nowMs();
    sdk::mqtt::Packet p;
    while (!(opening_ && subscribed_)) {
      switch (reader_.next(p)) {
        case sdk::mqtt::Reader::Status::NeedMore:
          return {};
        case sdk::mqtt::Reader::Status::Malformed:
          return sdk::Error(reader_.error());
        case sdk::mqtt::Reader::Status::Packet:
          if (sdk::Error e = take(p, now, tally)) return e;
          break;
      }
    }
    return {};
  }

  sdk::Error take(const sdk::mqtt::Packet& p, std::int64_t now, Tally& tally) {
    switch (p.type) {
      case sdk::mqtt::kPublish:
        if (!o_.brokerCounter.empty() && p.topic == o_.brokerCounter) {
          std::uint64_t n = 0;
          auto [end, ec] =
              std::from_chars(p.payload.data(), p.payload.data() + p.payload.size(), n);
          if (ec == std::errc()) tally.setBrokerCount(n, now);
        } else {
          tally.add(p.topic, p.payload, now);
        }
        return {};
      case sdk::mqtt::kConnack:
        if (p.returnCode != 0) {
          return sdk::Error("the broker refused the connection: " +
                            sdk::mqtt::connackText(p.returnCode));
        }
        return {};
      case sdk::mqtt::kSuback:
        for (char c : p.grantedQos) {
          if (static_cast<unsigned char>(c) == 0x80) {
            return sdk::Error("the broker refused a subscription");
          }
        }
        subscribed_ = true;
        return {};
      default:  // PINGRESP and anything else: nothing to do
        return {};
    }
  }

  MqttSourceOptions o_;
  sdk::os::Socket socket_ = sdk::os::kNoSocket;
  sdk::mqtt::Reader reader_{kMaxPacket};
  bool subscribed_ = false;
  bool opening_ = false;  // open() takes packets up to the SUBACK only
  Clock::time_point lastSend_ = Clock::now();
};

}  // namespace

sdk::Result<std::unique_ptr<Source>> openMqtt(const MqttSourceOptions& o) {
  auto s = std::make_unique<MqttSource>(o);
  if (sdk::Error e = s->open()) return {nullptr, e};
  return {std::move(s), {}};
}

}  // namespace datacount
