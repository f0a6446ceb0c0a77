#include "wire.h"

#include <chrono>

#include "sdk/core/text.h"
#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/os/tcp_connect.h"

namespace rawpub {
namespace {

using Clock = std::chrono::steady_clock;

std::string errorText(const char* what, int err) {
  return std::string(what) + ": " + sdk::text::errnoText(err);
}

// Waits until `s` is ready for `events`, at most until `limit`; false when
// the limit passed first.
bool waitFor(sdk::os::Socket s, short events, Clock::time_point limit) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
  sdk::os::PollEntry p{s, events, 0};
  return left.count() > 0 && sdk::os::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

Wire::~Wire() {
  sdk::os::closeSocket(socket_);
}

sdk::Error Wire::open(const std::string& host, int port, const std::string& clientId) {
  if (clientId.size() > 100) return sdk::Error("client id too long");
  const auto limit = Clock::now() + std::chrono::seconds(10);
  sdk::os::TcpDialed d = sdk::os::dialTcp(host.c_str(), port, limit);
  if (d.socket == sdk::os::kNoSocket) return sdk::Error(d.timedOut ? "i/o timeout" : d.why);
  socket_ = d.socket;

  std::string connect;
  // No keep-alive: the run may be long and quiet.
  if (!sdk::mqtt::appendConnect(connect, clientId, 0)) return sdk::Error("client id too long");
  if (sdk::Error e = write(connect)) return e;
  unsigned char ack[4];
  std::size_t got = 0;
  while (got < sizeof ack) {
    if (!waitFor(socket_, sdk::os::kReadable, limit)) return sdk::Error("CONNACK: i/o timeout");
    long n = sdk::os::recvSome(socket_, ack + got, sizeof ack - got);
    if (n < 0) {
      int err = sdk::os::lastError();
      if (sdk::os::interrupted(err) || sdk::os::wouldBlock(err)) continue;
      return sdk::Error(errorText("CONNACK", err));
    }
    if (n == 0) return sdk::Error("the broker closed the connection");
    got += static_cast<std::size_t>(n);
  }
  if (ack[0] != 0x20 || ack[1] != 2 || ack[3] != 0) {
    return sdk::Error("CONNECT refused, code " + std::to_string(ack[3]));
  }
  return {};
}

// The socket does not block: a full send buffer is waited out, at most 30 s
// at a time (a broker that takes nothing for that long has stopped).
sdk::Error Wire::write(std::string_view packet) {
  while (!packet.empty()) {
    long n = sdk::os::sendSome(socket_, packet.data(), packet.size());
    if (n < 0) {
      int err = sdk::os::lastError();
      if (sdk::os::interrupted(err)) continue;
      if (!sdk::os::wouldBlock(err)) return sdk::Error(errorText("write", err));
      if (!waitFor(socket_, sdk::os::kWritable, Clock::now() + std::chrono::seconds(30)))
        return sdk::Error("write: i/o timeout");
      continue;
    }
    packet.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Wire::close() {
  if (socket_ == sdk::os::kNoSocket) return;
  (void)write(std::string_view("\xe0\x00", 2));
  sdk::os::closeSocket(socket_);
  socket_ = sdk::os::kNoSocket;
}

}  // namespace rawpub
