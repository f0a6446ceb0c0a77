// station-sim: a stand-in for an acquisition station, for tests, the demo
// and benchmarks. See --help.

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "sdk/os/termination.h"
#include "sdk/os/wake.h"
#include "station.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = stationsim::parseOptions(args);
  if (parsed.err) {
    std::fprintf(stderr, "station-sim: %s\ntry station-sim --help\n", parsed.err.text().c_str());
    return 2;
  }
  const stationsim::Options& o = parsed.value;
  if (o.help) {
    std::fputs(stationsim::usage().c_str(), stdout);
    return 0;
  }

  // A termination request (SIGINT, SIGTERM; Ctrl+C on Windows) makes the
  // stop wake ready; the station's loop waits on it beside its socket.
  namespace termination = sdk::os::termination;
  termination::install();
  termination::subscribe();
  // Never destroyed: the watcher below may use it while the process exits.
  static sdk::os::Wake& stop = *new sdk::os::Wake;
  if (int err = stop.open()) {
    std::fprintf(stderr, "station-sim: stop wake: error %d\n", err);
    return 1;
  }
  // Lives as long as the process; it only ever waits.
  std::thread([] {
    termination::waitFirst();
    stop.signal();
  }).detach();

  auto station = stationsim::Station::open(o);
  if (station.err) {
    std::fprintf(stderr, "station-sim: %s\n", station.err.text().c_str());
    return 1;
  }
  std::printf("station-sim listening on %s\n", station.value->address().c_str());
  std::fflush(stdout);
  station.value->run(stop);
  station.value.reset();
  return 0;
}
