// The buffer's start-up check: a folder that cannot be made or written
// ends the start with a panic line naming it, before anything is
// registered.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sdk/buffer/segment.h"
#include "support/e2e_rig.h"

namespace {

using namespace std::chrono_literals;
using sdtest::E2eRig;
using sdtest::Stream;

}  // namespace

TEST(BufferStart, FolderThatCannotBeWrittenEndsTheStartNamingIt) {
  struct Case {
    const char* name;
    const char* path;
    const char* says;
  };
  for (const Case& c : {Case{"under a file", "etc/config.ini/buf", "cannot make the buffer folder"},
                        Case{"a file", "etc/config.ini", "cannot make the buffer folder"}}) {
    E2eRig rig;
    rig.addDefaultDevice();
    rig.startPlatform();
    sdtest::DriverSettings s;
    s.extraIni = std::string("[buffer]\npath = ") + c.path + "\n";
    rig.startDriver(s);
    ASSERT_EQ(rig.driver().waitExit(10s), 2) << c.name << "\n" << rig.transcript();
    std::optional<std::string> line =
        rig.driver().waitForLine(Stream::Out, sdtest::contains("level=panic"), 5s);
    ASSERT_TRUE(line) << c.name << "\n" << rig.transcript();
    EXPECT_NE(line->find(c.says), std::string::npos) << *line;
    EXPECT_NE(line->find(c.path), std::string::npos) << *line;
    // Nothing registered: the folder is checked first.
    EXPECT_TRUE(rig.platform().registrations()["registrations"].empty()) << c.name;
  }
}

namespace {

std::string body(int i) {
  return R"({"uid":"u1","modelId":"m1","nodeId":"d1","fields":{"t1":)" + std::to_string(i) +
         R"(},"time":)" + std::to_string(1700000000000 + i) + "}";
}

// A segment of the points [from, to), as the driver writes them.
std::string segment(int from, int to) {
  std::string out(sdk::buffer::kSegmentMagic);
  for (int i = from; i < to; ++i) {
    const std::string b = body(i);
    sdk::buffer::appendRecord(out, {sdk::buffer::Kind::Data, 1700000000000 + i, "u1", b});
  }
  return out;
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

// Segments a driver left (killed, or on a failing disk): one with garbage in
// its middle, one cut short. Each is sent up to its first bad record, with
// one warning naming the file; the rest arrives, oldest first, before
// anything new.
TEST(BufferStart, DamagedSegmentsAreSentUpToTheDamage) {
  E2eRig rig;
  // A live device under another uid keeps the driver running while it
  // sends the backlog (with no device at all the start ends with a panic,
  // which may come before the first buffered point is out); its own points
  // go to data/u2 and stay apart from what is checked here.
  const int port = rig.addStation().port();
  rig.writeDevices(
      sdtest::devicesJson({{.id = "d2", .uid = "u2", .port = port, .tags = {{"t1", 1}}}}));
  const std::filesystem::path buf = rig.dir() / "buf";
  std::filesystem::create_directories(buf);
  std::string garbled = segment(0, 10);
  garbled += "this is no record, just bytes in the way";
  garbled += segment(10, 15).substr(sdk::buffer::kSegmentMagic.size());
  std::string cut = segment(20, 30);
  cut.resize(cut.size() - 5);
  writeFile(buf / "00000000000000000001.seg", garbled);
  writeFile(buf / "00000000000000000002.seg", cut);
  writeFile(buf / "00000000000000000003.seg", segment(30, 40));
  rig.startPlatform();
  sdtest::DriverSettings s;
  s.logLevel = "warn";
  s.extraIni = "[buffer]\npath = buf\n";
  rig.startDriver(s);

  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(body(i));
  for (int i = 20; i < 29; ++i) want.push_back(body(i));
  for (int i = 30; i < 40; ++i) want.push_back(body(i));
  ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", want.size(), 20s)) << rig.transcript();
  std::vector<std::string> got;
  for (const sdtest::ReceivedMessage& m : rig.mqtt().on("data/u1")) got.push_back(m.payload);
  EXPECT_EQ(got, want);
  for (const char* file : {"00000000000000000001.seg", "00000000000000000002.seg"}) {
    std::size_t n = 0;
    for (const std::string& l : rig.driver().lines(Stream::Out)) {
      if (l.find("level=warning") != std::string::npos && l.find(file) != std::string::npos &&
          l.find("damaged") != std::string::npos) {
        ++n;
      }
    }
    EXPECT_EQ(n, 1u) << file << "\n" << rig.driver().transcript();
  }
  // Sent: the files go.
  ASSERT_TRUE(sdtest::pollUntil(
      [&] { return !std::filesystem::exists(buf / "00000000000000000003.seg"); }, 10s))
      << rig.transcript();
}
