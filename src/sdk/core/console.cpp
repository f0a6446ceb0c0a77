// The console log and the plain log. Each line is formatted first and then
// handed to the kernel in one write under one mutex, so lines of different
// threads never interleave.

#include "sdk/core/console.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "sdk/core/console_quote.h"
#include "sdk/core/mutex.h"
#include "sdk/core/secrets.h"
#include "sdk/os/console_out.h"
#include "sdk/os/local_time.h"
#include "sdk/os/service.h"

namespace sdk::console {
namespace {

std::atomic<Level> gThreshold{Level::Error};

Mutex gLineMutex;
Sink gSink GUARDED_BY(gLineMutex) = nullptr;
void* gSinkCtx GUARDED_BY(gLineMutex) = nullptr;

os::LocalTime localTm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  // to_time_t truncates toward zero; a negative fraction belongs to the
  // previous second.
  if (std::chrono::system_clock::from_time_t(t) > when) --t;
  return os::localTime(t);
}

// RFC 3339 with the zone as +hh:mm / -hh:mm, or Z for UTC.
std::string formatTime(std::chrono::system_clock::time_point when) {
  os::LocalTime local = localTm(when);
  const std::tm& tm = local.tm;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s(buf, static_cast<std::size_t>(n));
  long off = local.utcOffsetSeconds;
  if (off == 0) return s + 'Z';
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  s.append(buf, static_cast<std::size_t>(n));
  return s;
}

void appendMember(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  if (needsQuoting(value)) {
    appendQuoted(line, value);
  } else {
    line += value;
  }
}

}  // namespace

void setThreshold(Level l) {
  gThreshold.store(l, std::memory_order_relaxed);
}
Level threshold() {
  return gThreshold.load(std::memory_order_relaxed);
}

std::string_view levelWord(Level l) {
  switch (l) {
    case Level::Panic:
      return "panic";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "unknown";
}

std::string clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // Step back over continuation bytes (at most three, as in a valid
  // character) so that no character is split.
  std::size_t keep = max;
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80;
       ++i) {
    --keep;
  }
  std::string out(text.substr(0, keep));
  out += "... [";
  out += std::to_string(text.size() - keep);
  out += " bytes cut]";
  return out;
}

std::string formatLine(Level l, std::string_view msg, std::chrono::system_clock::time_point when) {
  std::string clipped;
  if (msg.size() > kMaxMessageBytes) {
    clipped = clip(msg);
    msg = clipped;
  }
  std::string line;
  line.reserve(64 + msg.size());
  // The time always holds colons, so it is always quoted.
  appendMember(line, "time", formatTime(when));
  appendMember(line, "level", levelWord(l));
  if (!msg.empty()) appendMember(line, "msg", msg);
  line += '\n';
  return line;
}

void write(Level l, std::string_view msg) {
  if (!enabled(l)) return;
  // Error texts carry addresses as configured, passwords included.
  std::string line = formatLine(l, secrets::mask(msg), std::chrono::system_clock::now());
  {
    MutexLock lock(gLineMutex);
    if (gSink) {
      gSink(gSinkCtx, line);
    } else if (int err = os::writeStdout(line)) {
      std::string note = "Failed to write to log, ";
      note += std::error_code(err, std::generic_category()).message();
      note += '\n';
      os::writeStderr(note);
    }
    // A panic ends the process from whichever thread logs it; the lock is
    // still held, so no other line can be torn by the exit.
    if (l == Level::Panic) os::service::endProcess(2);
  }
}

void plain(std::string_view msg) {
  const std::tm tm = localTm(std::chrono::system_clock::now()).tm;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(buf, static_cast<std::size_t>(n));
  line += secrets::mask(msg);
  line += '\n';
  os::writeStderr(line);
}

void setSinkForTesting(Sink sink, void* ctx) {
  MutexLock lock(gLineMutex);
  gSink = sink;
  gSinkCtx = ctx;
}

}  // namespace sdk::console
