#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/os/udp_link.h"

// A stand-in acquisition station for tests: a UDP socket on 127.0.0.1 with
// a port the system chooses. It answers whoever sent it the last datagram.
//
//   sdtest::UdpPeer station;
//   device.Settings.Port = station.port();
//   ... start the pipeline ...
//   ASSERT_TRUE(station.answerRestart());   // "$A0,!" -> "$E184", "$A1,!" -> ok
//   station.send(encodeVData(packet));
namespace sdtest {

class UdpPeer {
 public:
  static constexpr std::chrono::milliseconds kBound{10000};

  UdpPeer();  // throws std::runtime_error when no socket can be bound
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // The next datagram, waiting at most `bound`; its sender becomes the
  // address that send() answers.
  std::optional<std::string> receive(std::chrono::milliseconds bound = kBound);
  // Sends one datagram to the last sender; false when there is none yet.
  bool send(std::string_view bytes);

  // Plays the station's side of a broadcasting restart: expects "$A0,!"
  // and answers `stopReply`, then expects "$A1,!" and answers `startReply`.
  bool answerRestart(std::string_view stopReply = "$E184", std::string_view startReply = "$OK!");

 private:
  sdk::os::Socket socket_ = sdk::os::kNoSocket;
  std::uint16_t port_ = 0;
  bool havePeer_ = false;
  sdk::os::Ipv4Endpoint peer_;  // the last sender
};

}  // namespace sdtest
