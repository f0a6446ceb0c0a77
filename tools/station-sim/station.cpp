#include "station.h"
#include "sdk/core/text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace stationsim {
namespace {

namespace os = sdk::os;

std::string formatAddress(const os::Ipv4Endpoint& e) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((e.address >> shift) & 0xff);
    out += shift > 0 ? '.' : ':';
  }
  return out + std::to_string(e.port);
}

// Waits for `events` on `fd` or for `stop`, at most `timeoutNs` (-1: no
// limit). Returns the revents of `fd`, or -1 when stopped.
int waitFor(os::Socket fd, short events, const os::Wake& stop, long long timeoutNs) {
  os::PollEntry fds[2] = {{fd, events, 0}, {stop.pollable(), os::kReadable, 0}};
  int rc = os::pollPrecise(fds, 2, timeoutNs);
  if (rc < 0) return 0;  // interrupted: the caller looks again
  // Looked at before the socket, so a stop wins even while orders keep arriving.
  if (fds[1].revents != 0) return -1;
  return fds[0].revents;
}

// The shortest query is four characters, such as "$Q3!". For "$Q12!" the middle is 5 - 3 = 2
// characters, "12". The number is written even when a non-digit makes the result false.
bool isQuery(std::string_view order, std::string& number) {
  if (order.size() < 4 || order.substr(0, 2) != "$Q" || order.back() != '!') return false;
  number = std::string(order.substr(2, order.size() - 3));
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string printable(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

sdk::Result<std::unique_ptr<Station>> Station::open(const Options& o) {
  os::Ipv4Endpoint sa;
  sa.port = static_cast<std::uint16_t>(o.port);
  auto ip = o.bind.find(':') == std::string::npos ? os::parseAddress(o.bind) : std::nullopt;
  if (!ip) return {nullptr, sdk::Error("--bind: \"" + o.bind + "\" is not an IPv4 address")};
  sa.address = (std::uint32_t{(*ip)[12]} << 24) | (std::uint32_t{(*ip)[13]} << 16) |
               (std::uint32_t{(*ip)[14]} << 8) | std::uint32_t{(*ip)[15]};
  const int sndbuf = 4 << 20;  // bursts of a whole round at the max rate
  os::UdpOpened opened = bindUdp(sa, sndbuf);
  if (opened.socket == os::kNoSocket) {
    std::string why = sdk::text::errnoText(opened.err);
    if (std::string_view(opened.failedStep) == "socket") {
      return {nullptr, sdk::Error("socket: " + why)};
    }
    return {nullptr, sdk::Error("bind " + formatAddress(sa) + ": " + why)};
  }
  sa = os::localEndpoint(opened.socket);
  return {std::unique_ptr<Station>(new Station(o, opened.socket, formatAddress(sa))), {}};
}

// packets_ keeps a reference, so it is given the member copy and not the parameter. That needs o_
// to stay declared before packets_.
Station::Station(const Options& o, os::Socket fd, std::string address)
    : o_(o), fd_(fd), address_(std::move(address)), packets_(o_) {
  // Without samples a round still lasts one base step; otherwise the period would be zero. The
  // defaults give 1024 * 0.001 s = 1.024 s.
  const double steps = o_.pkgs == 0 ? 1.0 : static_cast<double>(o_.pkgs);
  period_ = std::chrono::duration<double, std::nano>(steps * o_.interval * 1e9);
}

Station::~Station() {
  os::closeSocket(fd_);
}

void Station::log(const std::string& line) const {
  if (o_.quiet) return;
  std::fprintf(stdout, "station-sim %s: %s\n", address_.c_str(), line.c_str());
  std::fflush(stdout);
}

// Deadlines are counted from the start order, never from the previous
// send, so that late wake-ups do not add up to drift. Round k's samples
// are complete at the end of its span.
Station::Clock::time_point Station::deadline(std::uint64_t round) const {
  auto offset = period_ * static_cast<double>(round + 1);
  return start_ + std::chrono::duration_cast<Clock::duration>(offset);
}

void Station::run(const os::Wake& stop) {
  for (;;) {
    // Zero means look without waiting: at the max rate, or when a round is overdue, orders and the
    // stop wake are still checked between rounds.
    long long limit = 0;
    if (!broadcasting_) {
      limit = -1;
    } else if (o_.rate == Rate::Realtime) {
      auto left = deadline(round_) - Clock::now();
      if (left.count() > 0) {
        limit = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      }
    }
    int ready = waitFor(fd_, os::kReadable, stop, limit);
    if (ready < 0) return;
    if (ready != 0) receiveOrders();
    // Worked out after the orders are handled, since a start order resets round_ and start_. One
    // round at most goes out per turn, so late rounds catch up one by one.
    const bool due = o_.rate == Rate::Max || Clock::now() >= deadline(round_);
    if (broadcasting_ && due && !sendRound(stop)) return;
  }
}

void Station::receiveOrders() {
  // A bounded number per turn, so that a flood of orders cannot starve the
  // broadcast.
  for (int i = 0; i < 64; ++i) {
    char buf[2048];
    os::Ipv4Endpoint from;
    int err = 0;
    long n = receiveFrom(fd_, buf, sizeof buf, from, err);
    if (n < 0) return;  // drained (or an error report of an earlier send)
    handleOrder(std::string_view(buf, static_cast<std::size_t>(n)), from);
  }
}

void Station::handleOrder(std::string_view order, const Endpoint& from) {
  const std::string head = "from " + formatAddress(from) + ": " + printable(order);
  std::string number;
  // The count is kept for the whole run and is not reset by a start order.
  if (order == "$A0,!" && stopsIgnored_ < o_.ignoreStops) {
    ++stopsIgnored_;
    log(head + ": stop order ignored (" + std::to_string(stopsIgnored_) + " of " +
        std::to_string(o_.ignoreStops) + ")");
  } else if (order == "$A0,!") {
    log(head + ": stop broadcasting" + (broadcasting_ ? "" : " (not broadcasting)"));
    broadcasting_ = false;
    if (!o_.stopReply.empty()) reply(o_.stopReply, from);
  } else if (order == "$A1,!") {
    // Sent before broadcasting begins, so the reply leaves ahead of the first data. A refusal
    // leaves a broadcast already running as it is.
    if (!o_.startReply.empty()) reply(o_.startReply, from);
    if (o_.startReply == kRefusal) {
      log(head + ": start refused with " + printable(o_.startReply));
      return;
    }
    log(head + ": start broadcasting to " + formatAddress(from));
    startBroadcasting(from);
  } else if (isQuery(order, number)) {
    std::string text = o_.queryReply;
    // Only the first {n} is replaced: "$Q3!" with the default text gives "$E13!".
    if (auto at = text.find("{n}"); at != std::string::npos) text.replace(at, 3, number);
    log(head + ": query" + (text.empty() ? "" : ", reply " + printable(text)));
    if (!text.empty()) reply(text, from);
  } else {
    log(head + ": ignored");
  }
}

// A start order during a broadcast begins again at packet 0 and moves the data to the new sender.
void Station::startBroadcasting(const Endpoint& to) {
  target_ = to;
  broadcasting_ = true;
  sendFailed_ = false;
  round_ = 0;
  start_ = Clock::now();
}

void Station::reply(const std::string& text, const Endpoint& to) {
  int err = 0;
  if (sendTo(fd_, text.data(), text.size(), to, err) < 0) {
    log("reply " + printable(text) + " failed: " + sdk::text::errnoText(err));
  }
}

bool Station::sendRound(const os::Wake& stop) {
  for (std::uint32_t ch : o_.channels) {
    if (!sendDatagram(packets_.packet(ch, round_), stop)) return false;
  }
  // Counted only after every channel has been handled, so all channels of a round share one packet
  // number.
  ++round_;
  if (o_.count != 0 && round_ >= o_.count) {
    broadcasting_ = false;
    // The wall-clock time of the last datagram: a benchmark measures from it
    // how long the driver takes to drain what it holds.
    const auto last = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    log("sent " + std::to_string(round_) + " packets per channel; broadcasting stopped; " +
        "last datagram at " + std::to_string(last.count()) + " ms (Unix time)");
  }
  return true;
}

bool Station::sendDatagram(const std::string& bytes, const os::Wake& stop) {
  for (;;) {
    int err = 0;
    long n = sendTo(fd_, bytes.data(), bytes.size(), target_, err);
    if (n >= 0) return true;
    if (os::interrupted(err)) continue;
    if (os::wouldBlock(err)) {
      if (waitFor(fd_, os::kWritable, stop, -1) < 0) return false;
      continue;
    }
    if (!sendFailed_)
      log("sending to " + formatAddress(target_) + " failed: " + sdk::text::errnoText(err));
    sendFailed_ = true;
    return true;
  }
}

}  // namespace stationsim
