#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace sdtest {
namespace {

// Owns both ends of a pipe and closes what is left when an exception unwinds. Both ends are
// close-on-exec, so the started program keeps only the copies made by dup2.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  int releaseRead() { return std::exchange(r, -1); }
};

// Applies removals before additions, so a name in both unsetEnv and env ends up set. Inherited
// entries without '=' are dropped.
std::vector<std::string> buildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (!o.clearEnv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& name : o.unsetEnv) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) {
    std::string entry = k;
    entry += '=';
    entry += v;
    out.push_back(std::move(entry));
  }
  return out;
}

// The result points into the strings of `v`, so `v` must outlive it and stay unchanged. The
// closing null is the end marker execve needs.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void childExec(const char* exe, char** argv, char** envp, const char* dir, int out,
                            int err, int report) {
  // A blocked signal mask and ignored signals survive exec, so the mask is emptied and SIGPIPE
  // reset before the program starts.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (dir != nullptr && chdir(dir) != 0) {
    // errno is saved first because the write may change it. The parent turns the number into an
    // exception.
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  execve(exe, argv, envp);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

}  // namespace

namespace {

// Splits at blanks and tabs without any quoting, and runs of blanks yield no empty words: "a  --b
// c" gives "a", "--b", "c".
std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::string w;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == ' ' || *c == '\t') {
      if (!w.empty()) out.push_back(std::move(w));
      w.clear();
    } else {
      w += *c;
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

}  // namespace

void useDriver(ProcessOptions& o) {
  const char* exe = std::getenv("SD_DRIVER_EXE");
  // An empty variable counts as unset here and falls back to the build's own driver.
  o.exe = exe != nullptr && *exe != '\0' ? exe : SD_BINARY_DIR "/src/station-driver";
  const char* launcher = std::getenv("SD_DRIVER_LAUNCHER");
  o.launcher = launcher != nullptr ? words(launcher) : std::vector<std::string>{};
}

bool driverLaunched() {
  const char* launcher = std::getenv("SD_DRIVER_LAUNCHER");
  return launcher != nullptr && !words(launcher).empty();
}

LinePredicate contains(std::string text) {
  return [t = std::move(text)](std::string_view line) {
    return line.find(t) != std::string_view::npos;
  };
}

Process::Process(const ProcessOptions& opts) {
  std::vector<std::string> argStore = opts.launcher;
  argStore.push_back(opts.exe);
  argStore.insert(argStore.end(), opts.args.begin(), opts.args.end());
  // With a launcher its first word is executed and exe becomes an argument. execve does not search
  // PATH, so this has to be a usable path.
  const std::string& program = argStore.front();
  std::vector<std::string> envStore = buildEnv(opts);
  std::vector<char*> argv = pointers(argStore);
  std::vector<char*> envp = pointers(envStore);
  std::string dir = opts.workDir.string();

  Pipe out, err, report;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    childExec(program.c_str(), argv.data(), envp.data(), dir.empty() ? nullptr : dir.c_str(), out.w,
              err.w, report.w);
  }
  // The parent's write ends must go, or the reads below would never see end of file, even after
  // the child has ended.
  out.closeWrite();
  err.closeWrite();
  report.closeWrite();

  int childErrno = 0;
  ssize_t n;
  // A successful exec closes the child's end of the report pipe, so the read returns 0. A full int
  // means chdir or execve failed, and the child is then reaped here because no reaper thread
  // exists yet.
  do {
    n = read(report.r, &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(childErrno));
  }

  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  int outFd = out.releaseRead();
  int errFd = err.releaseRead();
  reader_ = std::thread([this, outFd, errFd] { readLoop(outFd, errFd); });
  reaper_ = std::thread([this] { reapLoop(); });
}

Process::~Process() {
  if (pid_ > 0) {
    bool running;
    {
      std::lock_guard lock(mu_);
      running = !status_.has_value();
    }
    if (running) ::kill(pid_, SIGKILL);
  }
  if (reaper_.joinable()) reaper_.join();
  // A grandchild may still hold the pipes open: the reader is told to end.
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, since the reader polls this descriptor until it ends.
  if (wakeRead_ >= 0) ::close(wakeRead_);
}

// Owns both descriptors and closes each at its end of file, or after the loop when woken early.
void Process::readLoop(int outFd, int errFd) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors and leaves their revents at 0, so a finished stream can
      // stay in the array.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      Capture& c = capture(i == 0 ? Stream::Out : Stream::Err);
      if (n <= 0) {
        // Text left without a final line feed still becomes a line when the stream ends.
        if (!c.partial.empty()) c.lines.push_back(std::move(c.partial));
        c.partial.clear();
        c.closed = true;
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        c.partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // A read may hold several lines or part of one: "ab\ncd" completes "ab" and keeps "cd" for
        // the next read.
        while ((nl = c.partial.find('\n')) != std::string::npos) {
          c.lines.push_back(c.partial.substr(0, nl));
          c.partial.erase(0, nl + 1);
        }
      }
      cv_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
}

void Process::reapLoop() {
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // A normal exit gives its own status, a signal 128 plus its number, so SIGKILL (9) gives 137. -1
  // remains if waitpid fails.
  int code = -1;
  if (r == pid_) {
    if (WIFEXITED(st)) code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) code = 128 + WTERMSIG(st);
  }
  std::lock_guard lock(mu_);
  status_ = code;
  cv_.notify_all();
}

std::optional<std::string> Process::waitForLine(Stream s, const LinePredicate& pred,
                                                std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // `seen` lives across wake-ups, so each line is tested once. A closed stream also ends the wait,
  // with `found` still empty. The predicate runs with mu_ held and must not call this object's
  // locking methods.
  std::size_t seen = 0;
  std::optional<std::string> found;
  auto check = [&] {
    const Capture& c = capture(s);
    for (; seen < c.lines.size(); ++seen) {
      if (pred(c.lines[seen])) {
        found = c.lines[seen];
        return true;
      }
    }
    return c.closed;
  };
  cv_.wait_for(lock, bound, check);
  return found;
}

std::vector<std::string> Process::lines(Stream s) const {
  std::lock_guard lock(mu_);
  return capture(s).lines;
}

std::string Process::transcript() const {
  std::lock_guard lock(mu_);
  std::string t = "--- stdout\n";
  for (const auto& l : out_.lines) t += l + "\n";
  if (!out_.partial.empty()) t += out_.partial + "\n";
  t += "--- stderr\n";
  for (const auto& l : err_.lines) t += l + "\n";
  if (!err_.partial.empty()) t += err_.partial + "\n";
  return t;
}

void Process::signal(int sig) {
  std::lock_guard lock(mu_);
  // Once status_ is set the child has been reaped and its pid may be reused, so nothing is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::waitExit(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  const auto end = std::chrono::steady_clock::now() + bound;
  if (!cv_.wait_until(lock, end, [this] { return status_.has_value(); })) return status_;
  // The reader may not have taken the last lines yet when the reaper saw
  // the exit: a caller that reads them next must find them. A grandchild
  // that holds the pipes open costs at most a little of the bound.
  const auto drained = std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  cv_.wait_until(lock, drained, [this] { return out_.closed && err_.closed; });
  return status_;
}

}  // namespace sdtest
