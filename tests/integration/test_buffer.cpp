// The buffer's start-up check: a folder that cannot be made or written
// ends the start with a panic line naming it, before anything is
// registered.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
