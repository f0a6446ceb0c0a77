/*
 * Turns the command line into an Options value in one pass from left to right, starting from the
 * defaults. An option with a value is looked up by name in a table of setters, and its setter
 * parses the text and stores the result. The first error ends the pass and is returned beside the
 * options read so far, so a caller has to test the error before using them. Rules that join two
 * options are checked after the pass, when both are known.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace stationsim {
namespace {

// Succeeds only if the whole text is one number: from_chars takes no blanks and no sign, and a
// number too big for T sets ec. "12x" still writes 12 to out before the end check refuses it, so
// out means nothing after false.
template <class T>
bool parseUnsigned(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Here stod sets the syntax, so "1e-3" and a leading minus are accepted. "0.5s" fails because only
// 3 of its 4 characters are used, and the finite check turns away "inf" and "nan", which stod
// would let through.
bool parseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  std::size_t used = 0;
  try {
    // Throws both for text that is no number and for one out of range; the handler turns either
    // into false.
    out = std::stod(s, &used);
  } catch (const std::exception&) {
    return false;
  }
  return used == s.size() && std::isfinite(out);
}

// N separators give N+1 parts, empty ones included: "1,,2" yields an empty middle part, which the
// number parsers then refuse. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// "1-16", "1,2,5" or a mix such as "1-4,7".
sdk::Error parseChannels(std::string_view text, std::vector<std::uint32_t>& out) {
  // The set sorts the channels and drops repeats, which gives Options::channels its promised
  // order: "7,1-4,2" becomes 1, 2, 3, 4, 7.
  std::set<std::uint32_t> set;
  for (std::string_view item : split(text, ',')) {
    auto dash = item.find('-');
    std::uint32_t lo = 0, hi = 0;
    // A lone number becomes a range of one, the comma expression copying lo to hi. Only the first
    // dash splits, so "1-2-3" fails on "2-3".
    bool ok = dash == std::string_view::npos
                  ? parseUnsigned(item, lo) && (hi = lo, true)
                  : parseUnsigned(item.substr(0, dash), lo) &&
                        parseUnsigned(item.substr(dash + 1), hi) && lo <= hi;
    // The subtraction is reached only when lo <= hi holds, so it cannot wrap. One item may span at
    // most 65536 channels.
    if (!ok || hi - lo > 65535) {
      return sdk::Error("--channels: \"" + std::string(item) + "\" is not a channel or range");
    }
    // The counter is 64 bits wide because hi may be 4294967295; a 32-bit one would wrap to 0 and
    // the loop would never end.
    for (std::uint64_t c = lo; c <= hi; ++c) set.insert(static_cast<std::uint32_t>(c));
  }
  out.assign(set.begin(), set.end());
  return {};
}

// "4:10" or "4:10,6:2": channel 4 gives one sample every 10 base steps.
sdk::Error parseScale(std::string_view text, std::map<std::uint32_t, std::uint32_t>& out) {
  // Entries are added to the map, so a second --scale extends the first and the last factor given
  // for a channel wins. A factor of 0 is refused because checkScale and PacketSource::packet
  // divide by it.
  for (std::string_view item : split(text, ',')) {
    auto colon = item.find(':');
    std::uint32_t ch = 0, f = 0;
    if (colon == std::string_view::npos || !parseUnsigned(item.substr(0, colon), ch) ||
        !parseUnsigned(item.substr(colon + 1), f) || f == 0) {
      return sdk::Error("--scale: \"" + std::string(item) + "\" is not CHANNEL:FACTOR");
    }
    out[ch] = f;
  }
  return {};
}

using Setter = std::function<sdk::Error(Options&, const std::string&)>;

sdk::Error bad(const std::string& name, const std::string& value, const char* want) {
  return sdk::Error("--" + name + ": \"" + value + "\" is not " + want);
}

// Built once, on the first call. The setters capture nothing and write only to the Options they
// are handed; a new option with a value needs an entry here and a line in usage().
const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> table = {
      {"port",
       [](Options& o, const std::string& v) {
         // Read into 32 bits first, so that 70000 is seen as too large instead of being cut down
         // to a valid port.
         std::uint32_t p = 0;
         if (!parseUnsigned(v, p) || p > 65535) return bad("port", v, "a port (0-65535)");
         o.port = static_cast<int>(p);
         return sdk::Error();
       }},
      {"bind", [](Options& o, const std::string& v) { return o.bind = v, sdk::Error(); }},
      {"channels", [](Options& o, const std::string& v) { return parseChannels(v, o.channels); }},
      {"scale", [](Options& o, const std::string& v) { return parseScale(v, o.scale); }},
      {"pkgs",
       [](Options& o, const std::string& v) {
         // 0 is allowed and gives packets without samples; packet() and the Station constructor
         // treat it as a case of its own.
         if (!parseUnsigned(v, o.pkgs) || o.pkgs > 1024) return bad("pkgs", v, "0 to 1024");
         return sdk::Error();
       }},
      {"interval",
       [](Options& o, const std::string& v) {
         if (!parseDouble(v, o.interval) || o.interval <= 0) {
           return bad("interval", v, "a positive number of seconds");
         }
         return sdk::Error();
       }},
      {"waveform",
       [](Options& o, const std::string& v) {
         if (v == "sine")
           o.waveform = Waveform::Sine;
         else if (v == "ramp")
           o.waveform = Waveform::Ramp;
         else if (v == "constant")
           o.waveform = Waveform::Constant;
         else
           return bad("waveform", v, "sine, ramp or constant");
         return sdk::Error();
       }},
      {"amplitude",
       [](Options& o, const std::string& v) {
         return parseDouble(v, o.amplitude) ? sdk::Error() : bad("amplitude", v, "a number");
       }},
      {"frequency",
       [](Options& o, const std::string& v) {
         return parseDouble(v, o.frequency) ? sdk::Error() : bad("frequency", v, "a number");
       }},
      {"stop-reply",
       [](Options& o, const std::string& v) {
         // The conditional is evaluated before the assignment, and the comma then yields the empty
         // error. Both "none" and an empty value store an empty text, which the station takes as
         // no reply.
         return o.stopReply = v == "none" ? "" : v, sdk::Error();
       }},
      {"ignore-stops",
       [](Options& o, const std::string& v) {
         return parseUnsigned(v, o.ignoreStops) ? sdk::Error() : bad("ignore-stops", v, "a count");
       }},
      {"start-reply",
       [](Options& o, const std::string& v) {
         return o.startReply = v == "none" ? "" : v, sdk::Error();
       }},
      {"query-reply",
       [](Options& o, const std::string& v) {
         return o.queryReply = v == "none" ? "" : v, sdk::Error();
       }},
      {"rate",
       [](Options& o, const std::string& v) {
         if (v == "realtime")
           o.rate = Rate::Realtime;
         else if (v == "max")
           o.rate = Rate::Max;
         else
           return bad("rate", v, "realtime or max");
         return sdk::Error();
       }},
      {"count",
       [](Options& o, const std::string& v) {
         return parseUnsigned(v, o.count) ? sdk::Error() : bad("count", v, "a count");
       }},
      {"device-num",
       [](Options& o, const std::string& v) {
         return parseUnsigned(v, o.deviceNum) ? sdk::Error() : bad("device-num", v, "a number");
       }},
  };
  return table;
}

// Needs the final pkgs, so it runs after all arguments are read and the order of --pkgs and
// --scale does not matter. With the default 1024, "4:10" fails (remainder 4); with --pkgs 1000 it
// passes and gives 100 samples per packet.
sdk::Error checkScale(const Options& o) {
  for (const auto& [ch, f] : o.scale) {
    if (o.pkgs % f != 0) {
      return sdk::Error("--scale " + std::to_string(ch) + ":" + std::to_string(f) + ": --pkgs " +
                        std::to_string(o.pkgs) + " is not a multiple of " + std::to_string(f));
    }
  }
  return {};
}

}  // namespace

sdk::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  o.channels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after the flag, so a bad option later on the line still ends in an error
      // rather than the help text.
      o.help = true;
      continue;
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (arg.rfind("--", 0) != 0) return {o, sdk::Error("unexpected argument \"" + arg + "\"")};
    std::string name = arg.substr(2), value;
    auto eq = name.find('=');
    // The first equals sign splits, so the value itself may contain more of them.
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--amplitude -2" works, and "--bind
      // --quiet" binds to "--quiet". The increment keeps it from being read again as an option.
      value = args[++i];
    } else {
      return {o, sdk::Error("--" + name + " needs a value")};
    }
    auto it = setters().find(name);
    if (it == setters().end()) return {o, sdk::Error("unknown option --" + name)};
    if (auto err = it->second(o, value)) return {o, err};
  }
  if (auto err = checkScale(o)) return {o, err};
  return {o, {}};
}

std::string usage() {
  return R"(usage: station-sim [options]

A stand-in for an acquisition station: answers the driver's orders over UDP
and, once told to start, broadcasts one data datagram per channel and packet
to the address the start order came from.

  --port N            UDP port to listen on (default 0: pick one and print it)
  --bind ADDR         IPv4 address to listen on (default 127.0.0.1)
  --channels LIST     channels to broadcast, e.g. 1-16 or 1,2,5 (default 1-16)
  --scale CH:F[,..]   channel CH gives one sample every F base steps; its
                      packets hold pkgs/F samples (pkgs must be a multiple of F)
  --pkgs N            base steps per packet, 0 to 1024 (default 1024)
  --interval S        seconds per base step (default 0.001)
  --waveform W        sine, ramp or constant (default sine)
  --amplitude A       peak value (default 1)
  --frequency HZ      waveform frequency (default 1)
  --stop-reply TEXT   answer to "$A0,!" (default "$E184"; none: no answer)
  --ignore-stops N    act as if the first N stop orders were lost on the way:
                      neither answered nor obeyed (default 0)
  --start-reply TEXT  answer to "$A1,!" (default none); "$E183!" refuses to
                      broadcast, any other text is sent and broadcasting starts
  --query-reply TEXT  answer to "$Q<n>!", {n} replaced by n (default "$E1{n}!";
                      none: no answer)
  --rate R            realtime: one packet per channel every pkgs*interval
                      seconds; max: as fast as possible (default realtime)
  --count N           packets per channel after each start order, then stop
                      (default 0: until stopped)
  --device-num N      the DeviceNum header field (default 1)
  --quiet             log nothing but the listening line
  --help              this text

Ends with status 0 on SIGINT or SIGTERM.
)";
}

}  // namespace stationsim
