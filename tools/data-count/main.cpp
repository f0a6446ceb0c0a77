// data-count: subscribes to the data messages on MQTT or AMQP and counts
// what arrives, with the lag from each message's "time" to its arrival, for
// the end-to-end benchmark and soak runs. See --help.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "signals.h"
#include "source.h"
#include "tally.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_phase{false};

const char* kUsage =
    R"(usage: data-count [options]

Counts the data messages that arrive on an MQTT topic filter (default) or an
AMQP binding, with the lag from each message's "time" member to its arrival
(wall clock) and the number of times a source's (topic's or routing key's)
"time" went backwards. Every output line is one JSON object:
  {"type":"ready"}                once subscribed
  {"type":"progress",...}         every --progress seconds: messages so far
  {"type":"report",...}           messages, bytes, first_ms/last_ms (arrival
                                  of the first and last message), lag_p50_ms,
                                  lag_p99_ms, lag_max_ms, backwards, sources
SIGUSR1 writes the report of the current phase and starts a new one (not on
Windows, which has no such signal); SIGINT or SIGTERM (Ctrl+C on Windows)
writes the report and ends (status 0).

MQTT:
  --host H              broker host (default 127.0.0.1)
  --port P              broker port (default 1883)
  --topic FILTER        topic filter (default data/#)
  --broker-counter T    also follow the broker's counter topic T (for example
                        '$SYS/broker/publish/messages/received'; the broker
                        must publish it, sys_interval); its latest value is
                        reported as broker_received. With it, a report asked
                        for by SIGUSR1 waits (at most --counter-wait seconds,
                        default 3) for the counter's next value.
  --session ID          connect as client ID with a session the broker keeps
                        (clean session off): with a persistent broker that
                        queues QoS 0 messages for it, nothing is missed
                        while the count reconnects
AMQP:
  --amqp URL            amqp://user:pass@host:port/vhost: consume instead
  --exchange X          exchange to bind to (default data)
  --binding KEY         binding key (default data.#)
  --declare             declare the exchange (type topic) first
  --queue NAME          consume from the durable queue NAME (declared and
                        bound; the broker keeps it through a restart)
                        instead of a queue of the count's own
Both:
  --reconnect S         a lost connection is dialled again, every 0.2 s
                        for at most S seconds, instead of ending the count;
                        {"type":"reconnected"} is written once it is back
Ending:
  --duration S          end after S seconds
  --idle S              end when nothing came for S seconds after the first
                        message
  --progress S          write a progress line every S seconds (default 0: none)
Looking into steps back:
  --report-backwards N  tell a step back onto a message that came before (a
                        duplicate) from one onto a message never seen (a
                        reordering): the report gains duplicates (messages
                        seen before) and backwards_dup (steps back onto a
                        duplicate), and each source's first N steps back are
                        written to stderr, one line each once the source is
                        past the time it stepped back from:
                          {"type":"backwards","source":...,"index":I,
                           "prev_time":P,"time":T,"step_ms":P-T,
                           "duplicate":B,"lowest":L,"run":R,
                           "run_duplicates":D}
                        (I: the source's message count before it; R: the
                        messages until then, D of them duplicates). It keeps
                        a hash of every message: for diagnosis, not soaks.
)";

struct Options {
  datacount::MqttSourceOptions mqtt;
  datacount::AmqpSourceOptions amqp;
  bool useAmqp = false;
  double duration = 0, idle = 0, progress = 0, counterWait = 3, reconnect = 0;
  std::size_t reportBackwards = 0;
};

// A command line that cannot be run; main() reports it (status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& text) {
  throw UsageError(text);
}

double number(const std::string& opt, const char* v) {
  char* end = nullptr;
  double d = std::strtod(v, &end);
  if (*v == '\0' || *end != '\0' || !(d >= 0)) fail(opt + ": \"" + v + "\" is not a number >= 0");
  return d;
}

// Empty when --help asked for the usage text.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      return std::nullopt;
    } else if (a == "--host") {
      o.mqtt.host = next();
    } else if (a == "--port") {
      double p = number(a, next());
      if (p < 1 || p > 65535) fail("--port: out of range");
      o.mqtt.port = static_cast<int>(p);
    } else if (a == "--topic") {
      o.mqtt.topic = next();
    } else if (a == "--broker-counter") {
      o.mqtt.brokerCounter = next();
    } else if (a == "--counter-wait") {
      o.counterWait = number(a, next());
    } else if (a == "--amqp") {
      o.amqp.url = next();
      o.useAmqp = true;
    } else if (a == "--exchange") {
      o.amqp.exchange = next();
    } else if (a == "--binding") {
      o.amqp.binding = next();
    } else if (a == "--declare") {
      o.amqp.declare = true;
    } else if (a == "--session") {
      o.mqtt.session = next();
    } else if (a == "--queue") {
      o.amqp.queue = next();
    } else if (a == "--reconnect") {
      o.reconnect = number(a, next());
    } else if (a == "--duration") {
      o.duration = number(a, next());
    } else if (a == "--idle") {
      o.idle = number(a, next());
    } else if (a == "--progress") {
      o.progress = number(a, next());
    } else if (a == "--report-backwards") {
      o.reportBackwards = static_cast<std::size_t>(number(a, next()));
    } else {
      fail("unknown option " + a);
    }
  }
  return o;
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

sdk::Result<std::unique_ptr<datacount::Source>> openSource(const Options& o) {
  return o.useAmqp ? datacount::openAmqp(o.amqp) : datacount::openMqtt(o.mqtt);
}

// After a lost connection: dials until one is made, --reconnect runs out
// or the count is told to end.
std::unique_ptr<datacount::Source> reopen(const Options& o) {
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.reconnect));
  while (!g_stop && Clock::now() < limit) {
    auto source = openSource(o);
    if (!source.err) return std::move(source.value);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pace of redials
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed;
  try {
    parsed = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "data-count: %s\ntry data-count --help\n", e.what());
    return 2;
  }
  if (!parsed) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Options& o = *parsed;
  datacount::watchRequests(g_stop, g_phase);

  auto source = openSource(o);
  if (source.err) {
    std::fprintf(stderr, "data-count: %s\n", source.err.text().c_str());
    return 1;
  }
  emit("{\"type\":\"ready\"}");

  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  const auto start = Clock::now();
  auto nextProgress = start;
  auto lastArrival = start;
  std::uint64_t seen = 0;
  int phase = 0;
  // A phase report waiting for the broker counter's next value.
  bool reportDue = false;
  std::int64_t dueSinceMs = 0;
  Clock::time_point dueLimit;
  datacount::Tally tally;
  tally.reportBackwards(o.reportBackwards);

  while (!g_stop) {
    if (sdk::Error e = source.value->poll(100, tally)) {
      std::fprintf(stderr, "data-count: %s\n", e.text().c_str());
      source.value = o.reconnect > 0 ? reopen(o) : nullptr;
      if (!source.value) break;
      emit("{\"type\":\"reconnected\"}");
    }
    const auto now = Clock::now();
    if (tally.messages() != seen) {
      seen = tally.messages();
      lastArrival = now;
    }
    if (g_phase.exchange(false) && !reportDue) {
      reportDue = true;
      dueSinceMs = datacount::nowMs();
      const double wait = o.mqtt.brokerCounter.empty() || o.useAmqp ? 0 : o.counterWait;
      dueLimit = now + std::chrono::duration_cast<Clock::duration>(Seconds(wait));
    }
    if (reportDue && (now >= dueLimit || tally.brokerCountMs() > dueSinceMs)) {
      tally.tellPending();
      emit(tally.reportJson(phase++));
      tally.reset();
      seen = 0;
      reportDue = false;
    }
    if (o.progress > 0 && now >= nextProgress) {
      emit(tally.progressJson(phase));
      nextProgress = now + std::chrono::duration_cast<Clock::duration>(Seconds(o.progress));
    }
    if (o.duration > 0 && now - start > Seconds(o.duration)) break;
    if (o.idle > 0 && seen > 0 && now - lastArrival > Seconds(o.idle)) break;
  }
  tally.tellPending();
  emit(tally.reportJson(phase));
  return 0;
}
