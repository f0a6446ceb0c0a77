// The MQTT side of data-count: a plain socket, large reads and the PUBLISH
// packets cut out of the buffer in place. A subscriber that costs as much as
// the broker would take the CPU the publishers under test need, so no
// client library here: QoS 0 subscriptions need only CONNECT, SUBSCRIBE,
// PINGREQ and the packets the broker sends back.

#include <charconv>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/text.h"
#include "sdk/os/socket.h"
#include "sdk/os/tcp_connect.h"
#include "source.h"

namespace datacount {
namespace {

using Clock = std::chrono::steady_clock;

// A packet larger than this ends the count rather than the memory.
constexpr std::size_t kMaxPacket = 64u << 20;
constexpr int kKeepAliveSec = 60;

void appendLength(std::string& out, std::size_t n) {
  do {
    auto b = static_cast<unsigned char>(n % 128);
    n /= 128;
    out.push_back(static_cast<char>(n ? (b | 0x80) : b));
  } while (n);
}

void appendString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.append(s);
}

std::string packet(unsigned char type, const std::string& body) {
  std::string p(1, static_cast<char>(type));
  appendLength(p, body.size());
  return p + body;
}

class MqttSource final : public Source {
 public:
  explicit MqttSource(const MqttSourceOptions& o) : o_(o) {}
  ~MqttSource() override { sdk::os::closeSocket(socket_); }
  MqttSource(const MqttSource&) = delete;
  MqttSource& operator=(const MqttSource&) = delete;

  sdk::Error open() {
    if (sdk::Error e = dial()) return e;
    std::string body;
    appendString(body, "MQTT");
    body.push_back('\x04');  // 3.1.1
    body.push_back('\x02');  // clean session
    body.push_back(static_cast<char>(kKeepAliveSec >> 8));
    body.push_back(static_cast<char>(kKeepAliveSec & 0xff));
    appendString(body, "data-count-" + std::to_string(std::random_device{}() % 100000000));
    std::string subscribe("\x00\x01", 2);  // packet id 1
    for (const std::string& f : filters()) {
      appendString(subscribe, f);
      subscribe.push_back('\x00');  // QoS 0
    }
    if (sdk::Error e = send(packet(0x10, body) + packet(0x82, subscribe))) return e;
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
      if (sdk::Error e = send(std::string("\xc0\x00", 2))) return e;  // PINGREQ
    }
    sdk::os::PollEntry p{socket_, sdk::os::kReadable, 0};
    int n = sdk::os::poll(&p, 1, timeoutMs);
    if (n < 0 && !sdk::os::interrupted(sdk::os::lastError()))
      return sdk::Error("poll: " + sdk::text::errnoText(sdk::os::lastError()));
    if (n <= 0) return used_ > 0 && !opening_ ? takePackets(tally) : sdk::Error();
    // Read what is there, in large pieces, then cut the packets out.
    if (buf_.size() - used_ < kRead) buf_.resize(used_ + kRead);
    long got = sdk::os::recvSome(socket_, buf_.data() + used_, buf_.size() - used_);
    if (got == 0) return sdk::Error("the broker closed the connection");
    if (got < 0) {
      int err = sdk::os::lastError();
      if (sdk::os::interrupted(err) || sdk::os::wouldBlock(err)) return {};
      return sdk::Error("read: " + sdk::text::errnoText(err));
    }
    used_ += static_cast<std::size_t>(got);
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
    std::size_t at = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    const std::int64_t now = nowMs();
    for (;;) {
      std::size_t length = 0, head = 1;
      bool complete = false;
      for (unsigned shift = 0; at + head < used_ && head <= 4; shift += 7) {
        unsigned char c = b[at + head++];
        length |= static_cast<std::size_t>(c & 0x7f) << shift;
        if (!(c & 0x80)) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        if (head > 4) return sdk::Error("malformed remaining length");
        break;
      }
      if (length > kMaxPacket) return sdk::Error("a packet over 64 MiB");
      if (used_ - at < head + length) break;
      if (sdk::Error e =
              take(b[at], std::string_view(buf_.data() + at + head, length), now, tally)) {
        return e;
      }
      at += head + length;
      if (opening_ && subscribed_) break;
    }
    std::memmove(buf_.data(), buf_.data() + at, used_ - at);
    used_ -= at;
    return {};
  }

  sdk::Error take(unsigned char first, std::string_view body, std::int64_t now, Tally& tally) {
    switch (first >> 4) {
      case 3: {  // PUBLISH
        if (body.size() < 2) return sdk::Error("malformed PUBLISH");
        const std::size_t topicLen =
            (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
        const std::size_t idLen = ((first >> 1) & 3) ? 2 : 0;
        if (body.size() < 2 + topicLen + idLen) return sdk::Error("malformed PUBLISH");
        std::string_view topic = body.substr(2, topicLen);
        std::string_view payload = body.substr(2 + topicLen + idLen);
        if (!o_.brokerCounter.empty() && topic == o_.brokerCounter) {
          std::uint64_t n = 0;
          auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), n);
          if (ec == std::errc()) tally.setBrokerCount(n, now);
        } else {
          tally.add(topic, payload, now);
        }
        return {};
      }
      case 2:  // CONNACK
        if (body.size() < 2 || body[1] != 0) {
          return sdk::Error("the broker refused the connection, code " +
                            std::to_string(body.size() < 2 ? -1 : body[1]));
        }
        return {};
      case 9:  // SUBACK
        for (std::size_t i = 2; i < body.size(); ++i) {
          if (static_cast<unsigned char>(body[i]) == 0x80) {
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
  std::string buf_;
  std::size_t used_ = 0;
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
