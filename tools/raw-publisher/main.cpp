// raw-publisher: the baseline the driver's MQTT publishing is measured
// against. It sends the data messages the driver would send for simulated
// stations, encoded in advance as whole PUBLISH packets and written one
// write() each, paced like the station simulator. See --help.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "messages.h"
#include "sdk/os/socket.h"
#include "sdk/os/termination.h"
#include "sdk/os/wake.h"
#include "usage.h"
#include "wire.h"

namespace {

// The defaults and ranges here repeat those in Options, rawpub::Plan and parse(), so a change
// there needs one here.
const char* kUsage = R"(usage: raw-publisher [options]

Publishes on MQTT the data messages that the driver would publish for
simulated stations (sine samples as station-sim sends them, one tag chNN per
channel, FreqScale 1), with no driver in between: every message is encoded
in advance as a whole PUBLISH packet (QoS 0, topic data/<uid>) and written
with one write(); only the 13 digits of "time" are stamped before the write.
Every pkgs*interval seconds (a round) each device's pkgs messages are written,
stamped as the driver stamps a batch that arrives at that instant. Ends after
--count rounds, or on SIGINT/SIGTERM (checked between rounds), with one
JSON line:
  {"type":"done","messages":..,"bytes":..,"start_ms":..,"last_due_ms":..,
   "last_round_ms":..,"max_late_ms":..,"cpu_s":..,"encode_cpu_s":..,
   "max_rss_kb":..}
last_due_ms is the wall-clock time the last round was due (when a station
would have sent its last datagram), last_round_ms when it began, max_late_ms
the most a round began late (the broker did not take the writes as fast);
cpu_s covers the sending only, encode_cpu_s the encoding.

  --host H          broker host (default 127.0.0.1)
  --port P          broker port (default 1883)
  --devices N       devices dev0..dev<N-1> (default 4)
  --uid-prefix S    uid (and node id) prefix (default dev)
  --model ID        model id (default bench)
  --channels N      channels per device, 1 to 16 (default 16)
  --pkgs N          base steps per round, 1 to 1024 (default 1024)
  --interval S      seconds per base step (default 0.0001)
  --count N         rounds to send (default 100)
  --ring N          messages encoded per device, reused in turn (default pkgs)
  --rate R          realtime (default) or max: no pause between rounds
  --help            this text
)";

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  rawpub::Plan plan;
  std::uint64_t count = 100;
  bool realtime = true;
};

// A command line that cannot be run; main() reports it (status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throwing instead of exiting leaves the message and the status to main(); noreturn tells the
// compiler that callers do not go on.
[[noreturn]] void fail(const std::string& text) {
  throw UsageError(text);
}

double number(const std::string& opt, const char* v, double lo, double hi) {
  char* end = nullptr;
  double d = std::strtod(v, &end);
  // An empty value, or anything left after the number as in "12x", is refused. The range test is
  // negated as a whole so that NaN, which fails every comparison, is refused too.
  if (*v == '\0' || *end != '\0' || !(d >= lo && d <= hi)) {
    fail(opt + ": \"" + v + "\" is not a number from " + std::to_string(lo) + " to " +
         std::to_string(hi));
  }
  return d;
}

// Empty when --help asked for the usage text.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it as an option. Whatever follows is
    // taken, even text that begins with dashes.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    // Options are read in order, so a bad one before --help is still reported as an error.
    if (a == "-h" || a == "--help") {
      return std::nullopt;
    } else if (a == "--host") {
      o.host = next();
    } else if (a == "--port") {
      o.port = static_cast<int>(number(a, next(), 1, 65535));
    } else if (a == "--devices") {
      o.plan.devices = static_cast<int>(number(a, next(), 1, 10000));
    } else if (a == "--uid-prefix") {
      o.plan.uidPrefix = next();
    } else if (a == "--model") {
      o.plan.modelId = next();
    } else if (a == "--channels") {
      o.plan.channels = static_cast<int>(number(a, next(), 1, 16));
    } else if (a == "--pkgs") {
      o.plan.pkgs = static_cast<std::uint32_t>(number(a, next(), 1, 1024));
    } else if (a == "--interval") {
      o.plan.interval = number(a, next(), 1e-9, 100);
    } else if (a == "--count") {
      o.count = static_cast<std::uint64_t>(number(a, next(), 1, 1e12));
    } else if (a == "--ring") {
      // The lowest value accepted is 1; a ring of 0, which makes encodeAll() use pkgs, arises only
      // when the option is not given.
      o.plan.ring = static_cast<std::uint32_t>(number(a, next(), 1, 1 << 20));
    } else if (a == "--rate") {
      std::string r = next();
      if (r != "realtime" && r != "max") fail("--rate: \"" + r + "\" is not realtime or max");
      o.realtime = r == "realtime";
    } else {
      fail("unknown option " + a);
    }
  }
  return o;
}

using rawpub::cpuSeconds;
using rawpub::maxRssKb;

// Wall-clock time, for stamps and reported times only. Pacing uses steady_clock, which does not
// jump when the system time is set.
std::int64_t wallNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Waits until `due` (not at all when `due` has passed or pacing is off) or
// until a termination request makes `stop` ready; false when stopped.
bool waitUntil(std::chrono::steady_clock::time_point due, bool pace, const sdk::os::Wake& stop) {
  for (;;) {
    auto left = pace ? due - std::chrono::steady_clock::now() : std::chrono::nanoseconds(0);
    // A negative wait is raised to 0, which still polls once. A stop is therefore noticed when a
    // round is late and when pacing is off.
    auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    sdk::os::PollEntry p{stop.pollable(), sdk::os::kReadable, 0};
    if (sdk::os::pollPrecise(&p, 1, ns) > 0) return false;
    // Only a poll with no time left ends the wait. One that returned early, or that has just used
    // up its time, goes round again and works out what remains.
    if (ns == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed;
  try {
    parsed = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "raw-publisher: %s\ntry raw-publisher --help\n", e.what());
    return 2;
  }
  if (!parsed) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Options& o = *parsed;
  // A termination request (SIGINT, SIGTERM; Ctrl+C on Windows) makes the
  // stop wake ready; the rounds wait on it.
  namespace termination = sdk::os::termination;
  termination::install();
  termination::subscribe();
  // Never destroyed: the watcher below may use it while the process exits.
  static sdk::os::Wake& stop = *new sdk::os::Wake;
  if (int err = stop.open()) {
    std::fprintf(stderr, "raw-publisher: stop wake: error %d\n", err);
    return 1;
  }
  // Lives as long as the process; it only ever waits.
  std::thread([] {
    termination::waitFirst();
    stop.signal();
  }).detach();

  auto encoded = rawpub::encodeAll(o.plan);
  if (encoded.err) {
    std::fprintf(stderr, "raw-publisher: %s\n", encoded.err.text().c_str());
    return 1;
  }
  std::vector<rawpub::DeviceMessages>& devices = encoded.value;
  rawpub::Wire wire;
  if (sdk::Error e = wire.open(
          o.host, o.port, "raw-publisher-" + std::to_string(std::random_device{}() % 100000000))) {
    std::fprintf(stderr, "raw-publisher: %s:%d: %s\n", o.host.c_str(), o.port, e.text().c_str());
    return 1;
  }
  const double encodeCpu = cpuSeconds();

  // The driver's step arithmetic: a 32-bit float product, truncated.
  const auto deltaNano = static_cast<std::int64_t>(static_cast<float>(o.plan.interval) * 1e9f);
  const std::int64_t pkgs = o.plan.pkgs;
  const auto period = std::chrono::duration<double>(static_cast<double>(pkgs) * o.plan.interval);
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t startMs = wallNanos() / 1'000'000;
  // When the last round is due: what a station would keep to, however late
  // the writes are.
  const auto lastDueMs =
      startMs +
      static_cast<std::int64_t>(
          std::chrono::duration<double, std::milli>(period * static_cast<double>(o.count)).count());
  std::int64_t lastRoundMs = startMs, maxLateMs = 0;
  std::uint64_t messages = 0, bytes = 0;
  sdk::Error failed;
  for (std::uint64_t round = 0; round < o.count && !failed; ++round) {
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 period * (round + 1));
    if (!waitUntil(due, o.realtime, stop)) break;
    const auto late = std::chrono::steady_clock::now() - due;
    maxLateMs = std::max<std::int64_t>(
        maxLateMs, std::chrono::duration_cast<std::chrono::milliseconds>(late).count());
    const std::int64_t tsNanos = wallNanos();
    lastRoundMs = tsNanos / 1'000'000;
    for (rawpub::DeviceMessages& dev : devices) {
      for (std::int64_t i = 0; i < pkgs && !failed; ++i) {
        const std::int64_t stamp = (tsNanos - (pkgs - i) * deltaNano) / 1'000'000;
        std::string_view packet = dev.stamped(
            round * static_cast<std::uint64_t>(pkgs) + static_cast<std::uint64_t>(i), stamp);
        failed = wire.write(packet);
        ++messages;
        bytes += packet.size();
      }
    }
  }
  wire.close();
  if (failed) std::fprintf(stderr, "raw-publisher: %s\n", failed.text().c_str());
  std::printf(
      "{\"type\":\"done\",\"messages\":%llu,\"bytes\":%llu,\"start_ms\":%lld,"
      "\"last_due_ms\":%lld,\"last_round_ms\":%lld,\"max_late_ms\":%lld,\"cpu_s\":%.3f,"
      "\"encode_cpu_s\":%.3f,\"max_rss_kb\":%ld}\n",
      static_cast<unsigned long long>(messages), static_cast<unsigned long long>(bytes),
      static_cast<long long>(startMs), static_cast<long long>(lastDueMs),
      static_cast<long long>(lastRoundMs), static_cast<long long>(maxLateMs),
      cpuSeconds() - encodeCpu, encodeCpu, maxRssKb());
  return failed ? 1 : 0;
}
