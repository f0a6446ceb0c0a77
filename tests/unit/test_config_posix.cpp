// Configuration files of no regular kind, which only POSIX systems can make
// in a test folder: a FIFO and a link to a device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "sdk/config/config.h"
#include "support/env.h"

namespace {

namespace fs = std::filesystem;

// Each is found as the configuration (it exists and is no folder), and its
// read is refused at once: a FIFO would wait for a writer for ever, and
// /dev/zero would be read without end.
TEST(ConfigFileKind, NotRegularIsAReadFailure) {
  struct Case {
    const char* what;
    bool (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"link to /dev/zero",
       [](const fs::path& p) {
         std::error_code ec;
         fs::create_symlink("/dev/zero", p, ec);
         return !ec;
       }},
      {"link to /dev/null",
       [](const fs::path& p) {
         std::error_code ec;
         fs::create_symlink("/dev/null", p, ec);
         return !ec;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sdtest::TempDir dir;
    fs::path file = dir.path() / "config.ini";
    ASSERT_TRUE(c.make(file));
    sdk::Error err = sdk::config::load(dir.path());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "read " + file.string() + ": not a regular file");
  }
}

}  // namespace
