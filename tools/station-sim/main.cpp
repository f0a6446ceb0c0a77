// station-sim: a stand-in for an acquisition station, for tests, the demo
// and benchmarks. See --help.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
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

  // The signals arrive as readable data on a descriptor that the station's
  // loop waits on beside its socket.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::perror("station-sim: pthread_sigmask");
    return 1;
  }
  int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::perror("station-sim: signalfd");
    return 1;
  }

  auto station = stationsim::Station::open(o);
  if (station.err) {
    std::fprintf(stderr, "station-sim: %s\n", station.err.text().c_str());
    return 1;
  }
  std::printf("station-sim listening on %s\n", station.value->address().c_str());
  std::fflush(stdout);
  station.value->run(stopFd);
  station.value.reset();
  close(stopFd);
  return 0;
}
