#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "options.h"
#include "packets.h"
#include "sdk/core/error.h"
#include "sdk/os/udp_link.h"
#include "sdk/os/wake.h"
#include "station_socket.h"

namespace stationsim {

// One simulated station on one UDP socket: a single thread answers orders
// and, while broadcasting, sends one packet per channel at every deadline.
class Station {
 public:
  static sdk::Result<std::unique_ptr<Station>> open(const Options& o);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // "ADDR:PORT" the station listens on.
  const std::string& address() const { return address_; }

  // Serves until `stop` is signalled.
  void run(const sdk::os::Wake& stop);

 private:
  using Clock = std::chrono::steady_clock;

  using Endpoint = sdk::os::Ipv4Endpoint;

  Station(const Options& o, sdk::os::Socket fd, std::string address);
  void receiveOrders();
  void handleOrder(std::string_view order, const Endpoint& from);
  void startBroadcasting(const Endpoint& to);
  void reply(const std::string& text, const Endpoint& to);
  // Sends one packet of every channel; false when `stop` ended a wait.
  bool sendRound(const sdk::os::Wake& stop);
  bool sendDatagram(const std::string& bytes, const sdk::os::Wake& stop);
  Clock::time_point deadline(std::uint64_t round) const;
  void log(const std::string& line) const;

  Options o_;
  sdk::os::Socket fd_;
  std::string address_;
  PacketSource packets_;
  bool broadcasting_ = false;
  bool sendFailed_ = false;  // one failure line per start order is enough
  std::uint32_t stopsIgnored_ = 0;
  Endpoint target_{};
  std::uint64_t round_ = 0;  // rounds sent since the start order
  Clock::time_point start_;
  std::chrono::duration<double, std::nano> period_;
};

// Printable form of an order for the log: other bytes as \xNN.
std::string printable(std::string_view bytes);

}  // namespace stationsim
