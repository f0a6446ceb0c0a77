/*
 * Runs the station-sim executable as a child process and talks to it over UDP through the
 * service's own link and order functions, so both sides of the exchange are checked together. A
 * test starts the simulator with options that fix its replies and data, waits for the line
 * announcing its address, then sends orders and reads datagrams back. Reads consume datagrams in
 * arrival order, so each exchange has to account for what the one before it took off the link.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "service/data.h"
#include "service/operation.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

const char* const kSim = SD_BINARY_DIR "/tools/station-sim";

// A running simulator and a link to it.
struct Sim {
  std::unique_ptr<sdtest::Process> proc;
  std::shared_ptr<service::Link> link;
};

// Failures here are only recorded, because ASSERT cannot be used in a function that returns a
// value. The link may then be null, so callers assert it before use.
Sim startSim(std::vector<std::string> args) {
  Sim s;
  sdtest::ProcessOptions o;
  o.exe = kSim;
  o.args = std::move(args);
  s.proc = std::make_unique<sdtest::Process>(o);
  auto line = s.proc->waitForLine(sdtest::Stream::Out,
                                  sdtest::contains("station-sim listening on 127.0.0.1:"), 10s);
  EXPECT_TRUE(line) << s.proc->transcript();
  if (!line) return s;
  auto r = service::openLink("udp4", line->substr(line->rfind(' ') + 1));
  EXPECT_FALSE(r.err) << r.err.text();
  s.link = r.value;
  return s;
}

// The next datagram. A simulator that falls silent must not hang the test:
// past the bound the link is closed, which ends the read.
std::string nextDatagram(service::Link& link) {
  auto pending = std::async(std::launch::async, [&link] {
    std::string buf(service::kReceiveBuffer, '\0');
    auto r = link.read(buf.data(), buf.size());
    // A failed read comes back as its error text in angle brackets, so a comparison shows the
    // cause and not just an empty string.
    buf.resize(r.err ? 0 : r.value);
    return r.err ? "<" + r.err.text() + ">" : buf;
  });
  if (pending.wait_for(10s) != std::future_status::ready) link.close();
  return pending.get();
}

service::VData nextPacket(service::Link& link) {
  service::VData v;
  std::string d = nextDatagram(link);
  sdk::Error err = service::parseVData(d, v);
  EXPECT_FALSE(err) << err.text() << " for " << d.size() << " bytes";
  return v;
}

TEST(StationSim, StopThenStartThenPacketsInChannelOrder) {
  Sim s = startSim({"--channels", "1-3", "--pkgs", "4", "--waveform", "constant", "--amplitude",
                    "2.5", "--count", "2", "--rate", "max", "--scale", "2:2"});
  ASSERT_TRUE(s.link);
  EXPECT_FALSE(service::stopBroadcastingData(*s.link));
  // With no start reply, the first data datagram stands as the reply.
  EXPECT_FALSE(service::startBroadcastingData(*s.link));
  // Three channels times --count 2 make six packets. The start call already took the first,
  // channel 1, as its reply, so it is entered by hand and five are left to read.
  std::vector<std::int64_t> channels{1};
  for (int i = 0; i < 5; ++i) {
    service::VData v = nextPacket(*s.link);
    channels.push_back(v.ChanNum);
    // --scale 2:2 divides channel 2's --pkgs: 4 / 2 = 2 values.
    EXPECT_EQ(v.pkgs, v.ChanNum == 2 ? 2 : 4);
    EXPECT_FLOAT_EQ(v.interval, 0.001f);
    for (float x : v.data) EXPECT_EQ(x, 2.5f);
  }
  EXPECT_EQ(channels, (std::vector<std::int64_t>{1, 2, 3, 1, 2, 3}));
  // After --count packets the station is silent until asked: the next
  // datagram is the stop acknowledgement.
  EXPECT_FALSE(service::stopBroadcastingData(*s.link));
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->waitExit(10s), 0);
}

TEST(StationSim, SineStaysWithinItsAmplitudeAndMoves) {
  Sim s = startSim({"--channels", "5", "--pkgs", "1024", "--amplitude", "3", "--frequency", "50",
                    "--rate", "max", "--count", "1", "--start-reply", "$E182!"});
  ASSERT_TRUE(s.link);
  EXPECT_FALSE(service::startBroadcastingData(*s.link));  // "$E182!" is no refusal
  service::VData v = nextPacket(*s.link);
  EXPECT_EQ(v.ChanNum, 5);
  // Fatal, so that data[0] is not read from a packet that failed to parse.
  ASSERT_EQ(v.pkgs, 1024);
  float lo = v.data[0], hi = v.data[0];
  for (float x : v.data) {
    EXPECT_LE(std::abs(x), 3.0f);
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  // 50 Hz over 1.024 s: many full periods.
  EXPECT_GT(hi, 2.9f);
  // At 1 ms a sample, 50 Hz gives 20 samples a period, 18 degrees apart. Some sample lies within 9
  // degrees of each peak, so it reaches at least 3 * cos(9°), about 2.96.
  EXPECT_LT(lo, -2.9f);
  EXPECT_EQ(v.pkgMax, hi);
  EXPECT_EQ(v.pkgMin, lo);
  s.proc->signal(SIGINT);
  EXPECT_EQ(s.proc->waitExit(10s), 0);
}

TEST(StationSim, RefusedStartSendsNoData) {
  Sim s = startSim({"--channels", "1", "--pkgs", "1", "--rate", "max", "--start-reply", "$E183!"});
  ASSERT_TRUE(s.link);
  sdk::Error err = service::startBroadcastingData(*s.link);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "start data broadcasting failed with code:  $E183!\n");
  service::execOrder(*s.link, "$Q3!");
  // Data sent despite the refusal would be queued ahead of this reply and be read in its place.
  EXPECT_EQ(nextDatagram(*s.link), "$E13!");
}

TEST(StationSim, QueryOrdersAreAnsweredInOrder) {
  Sim s = startSim({"--query-reply", "$E2{n}!"});
  ASSERT_TRUE(s.link);
  service::execAllQOrders(*s.link);
  // {n} becomes the number of the order answered, so $Q0! to $Q12! yield $E20! to $E212!.
  for (int i = 0; i <= 12; ++i) {
    std::string reply = nextDatagram(*s.link);
    EXPECT_EQ(reply, "$E2" + std::to_string(i) + "!");
    EXPECT_TRUE(service::isReplyCode(reply));
  }
  auto out = s.proc->waitForLine(sdtest::Stream::Out, sdtest::contains("$Q12!"), 10s);
  EXPECT_TRUE(out) << s.proc->transcript();
}

// Within the reply wait (3 s by default), only closing the link ends it.
TEST(StationSim, SilentStopHoldsTheExchangeUntilTheLinkCloses) {
  Sim s = startSim({"--stop-reply", "none"});
  ASSERT_TRUE(s.link);
  auto stop =
      std::async(std::launch::async, [&] { return service::stopBroadcastingData(*s.link); });
  // The order reaches the station; no answer comes.
  ASSERT_TRUE(s.proc->waitForLine(sdtest::Stream::Out, sdtest::contains("$A0,!"), 10s));
  // A timeout with no wait shows the call is still blocked, so it is the close below that ends it.
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  ASSERT_FALSE(s.link->close());
  sdk::Error err = stop.get();
  ASSERT_TRUE(err);
  // No reply arrived, so nothing stands between the two spaces and the newline.
  EXPECT_EQ(err.text(), "stop data broadcasting failed with code:  \n");
}

TEST(StationSim, BadOptionsEndWithStatusTwo) {
  // 1025 is one past the 1024 used above, and 10 values do not divide by 3.
  for (std::vector<std::string> args : {std::vector<std::string>{"--pkgs", "1025"},
                                        {"--channels", "3-1"},
                                        {"--nope", "1"},
                                        {"--scale", "2:3", "--pkgs", "10"},
                                        {"--waveform", "square"},
                                        {"--ignore-stops", "-1"}}) {
    sdtest::ProcessOptions o;
    o.exe = kSim;
    o.args = args;
    sdtest::Process p(o);
    EXPECT_EQ(p.waitExit(10s), 2) << args[0];
    EXPECT_TRUE(p.waitForLine(sdtest::Stream::Err, sdtest::contains("station-sim: "), 10s));
  }
}

}  // namespace
