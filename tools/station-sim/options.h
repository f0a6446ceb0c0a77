#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sdk/core/error.h"

namespace stationsim {

enum class Waveform { Sine, Ramp, Constant };
enum class Rate { Realtime, Max };

struct Options {
  int port = 0;  // 0: the system picks one
  std::string bind = "127.0.0.1";
  std::vector<std::uint32_t> channels;           // ascending, each once
  std::map<std::uint32_t, std::uint32_t> scale;  // channel -> base steps per sample
  std::uint32_t pkgs = 1024;                     // base steps per packet
  double interval = 0.001;                       // seconds per base step
  Waveform waveform = Waveform::Sine;
  double amplitude = 1.0;
  double frequency = 1.0;  // Hz
  std::string stopReply = "$E184";
  std::uint32_t ignoreStops = 0;       // stop orders ignored before the first answered
  std::string startReply;              // empty: no reply
  std::string queryReply = "$E1{n}!";  // empty: no reply
  Rate rate = Rate::Realtime;
  std::uint64_t count = 0;  // packets per channel per start order; 0: no end
  std::uint32_t deviceNum = 1;
  bool quiet = false;
  bool help = false;
};

// The start reply that refuses to broadcast.
inline constexpr const char* kRefusal = "$E183!";

// Reads the command line (argv[0] excluded from `args`). Errors name the
// option and what is wrong with its value.
sdk::Result<Options> parseOptions(const std::vector<std::string>& args);

std::string usage();

}  // namespace stationsim
