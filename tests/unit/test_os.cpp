// The OS layer's portable promises, checked on the build's own system.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sdk/os/error_text.h"
#include "sdk/os/socket.h"
#include "sdk/os/termination.h"
#include "sdk/os/udp_link.h"
#include "sdk/os/wake.h"
#include "station-sim/station_socket.h"

namespace {

namespace os = sdk::os;

// A wake is level-triggered: one signal keeps it readable for later polls, since polling does not
// consume it.
TEST(OsWake, SignalFromAnotherThreadEndsAWaitAndStaysReady) {
  os::Wake wake;
  ASSERT_EQ(wake.open(), 0);
  os::PollEntry e{wake.pollable(), os::kReadable, 0};
  // Not ready before the signal, otherwise the later result would prove nothing.
  EXPECT_EQ(os::poll(&e, 1, 0), 0);
  std::thread signaller([&] { wake.signal(); });
  // Bounded: a wake that never arrives fails the test instead of hanging.
  EXPECT_EQ(os::poll(&e, 1, 10000), 1);
  EXPECT_NE(e.revents & os::kReadable, 0);
  signaller.join();
  // Cleared so that the entry carries nothing over from the first poll; the zero timeout then
  // shows the wake is ready at once, without a second signal.
  e.revents = 0;
  EXPECT_EQ(os::pollPrecise(&e, 1, 0), 1);
}

TEST(OsPoll, EntriesWithoutASocketAreSkipped) {
  os::Wake wake;
  ASSERT_EQ(wake.open(), 0);
  wake.signal();
  // The 7 is a stale value: `poll` has to overwrite it with 0 even for an entry it skips, and must
  // not count that entry in its result.
  os::PollEntry e[2] = {{os::kNoSocket, os::kReadable, 7}, {wake.pollable(), os::kReadable, 0}};
  EXPECT_EQ(os::poll(e, 2, 1000), 1);
  EXPECT_EQ(e[0].revents, 0);
  EXPECT_NE(e[1].revents, 0);
}

TEST(OsAddress, ParsesBothFamiliesAsMappedBytes) {
  struct Case {
    const char* text;
    bool ok;
    int last;  // the last byte when ok
  };
  // Short forms, numbers above 255, empty text and a leading space are refused, not repaired.
  const Case cases[] = {
      {"10.1.2.3", true, 3},   {"::ffff:192.168.0.9", true, 9},
      {"::1", true, 1},        {"256.1.1.1", false, 0},
      {"10.1.2", false, 0},    {"", false, 0},
      {" 10.1.2.3", false, 0},
  };
  for (const Case& c : cases) {
    auto ip = os::parseAddress(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ((*ip)[15], c.last) << c.text;
    }
  }
  auto v4 = os::parseAddress("10.1.2.3");
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)[10], 0xff);
  EXPECT_EQ((*v4)[11], 0xff);
  EXPECT_EQ((*v4)[12], 10);
}

TEST(OsUdp, ConnectedPairCarriesADatagramAndCutsALongOne) {
  os::UdpOpened station = stationsim::bindUdp({0x7f000001, 0}, 1 << 16);
  ASSERT_NE(station.socket, os::kNoSocket);
  const os::Ipv4Endpoint at = os::localEndpoint(station.socket);
  os::UdpOpened link = os::openUdp(at, 1 << 16);
  ASSERT_NE(link.socket, os::kNoSocket);
  EXPECT_EQ(os::remoteEndpoint(link.socket).port, at.port);
  int err = 0;
  ASSERT_EQ(os::sendDatagram(link.socket, "$A1,!", 5, err), 5);
  os::PollEntry e{station.socket, os::kReadable, 0};
  ASSERT_EQ(os::poll(&e, 1, 10000), 1);
  char buf[16];
  os::Ipv4Endpoint from;
  ASSERT_EQ(stationsim::receiveFrom(station.socket, buf, sizeof buf, from, err), 5);
  EXPECT_EQ(std::string(buf, 5), "$A1,!");
  const std::string reply = "$E183!-and-more";
  ASSERT_GE(stationsim::sendTo(station.socket, reply.data(), reply.size(), from, err), 0);
  e = {link.socket, os::kReadable, 0};
  ASSERT_EQ(os::poll(&e, 1, 10000), 1);
  EXPECT_EQ(os::receiveDatagram(link.socket, buf, 6, err), 6);
  EXPECT_EQ(std::string(buf, 6), "$E183!");
  EXPECT_EQ(os::kernelDrops(link.socket).has_value(), os::kernelDropsCounted());
  os::closeSocket(link.socket);
  os::closeSocket(station.socket);
}

TEST(OsTermination, RequestsHaveThePlatformNames) {
  EXPECT_EQ(os::termination::name(os::termination::kInterrupt), "interrupt");
  EXPECT_EQ(os::termination::name(os::termination::kTerminated), "terminated");
  EXPECT_EQ(os::termination::name(os::termination::kKilled), "killed");
}

TEST(OsErrorText, StartsInLowerCase) {
  const std::string text = os::errorText(1);  // EPERM on both systems' C libraries
  // Has to be fatal, because the next check reads the first character.
  ASSERT_FALSE(text.empty());
  EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << text;
}

}  // namespace
