// The panic's exit seen from outside, where a child process is cheap to
// make (fork); elsewhere the death tests of test_console cover the exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sdk/core/console.h"

namespace {

// The panic line goes to standard output: capture it through a pipe in a
// child process and compare.
TEST(ConsolePanic, LineReachesStandardOutputWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    sdk::console::panic("驱动启动错误,", "x");
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_TRUE(out.starts_with("time=\"")) << out;
  EXPECT_TRUE(out.ends_with("\" level=panic msg=\"驱动启动错误, x\"\n")) << out;
}

}  // namespace
