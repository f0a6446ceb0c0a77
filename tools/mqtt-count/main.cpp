// mqtt-count: subscribes to a topic filter and counts what arrives, for the
// end-to-end benchmark and soak runs. Prints one JSON line when it ends.
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Raised by the signal handler and polled by the loop in main, so SIGINT or SIGTERM ends the count
// the normal way and the JSON line is still printed.
std::atomic<bool> g_stop{false};

// Filled by onMessage and read by main without a lock: the library runs the callback inside
// mosquitto_loop, on main's own thread. `last` means nothing until `messages` is above zero.
struct Counts {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> perTopic;
  std::chrono::steady_clock::time_point last;
};

void onMessage(mosquitto*, void* ctx, const mosquitto_message* m) {
  auto* c = static_cast<Counts*>(ctx);
  ++c->messages;
  c->bytes += static_cast<std::uint64_t>(m->payloadlen);
  ++c->perTopic[m->topic];
  c->last = std::chrono::steady_clock::now();
}

void usage() {
  std::puts(
      "usage: mqtt-count [--host H] [--port P] [--topic FILTER] [--duration S] [--idle S]\n"
      "  Counts the messages arriving on FILTER (default data/#) until SIGINT/SIGTERM,\n"
      "  until --duration seconds have passed, or until no message came for --idle\n"
      "  seconds after the first one. Prints {\"messages\":N,\"bytes\":N,\"topics\":{...}}.");
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", topic = "data/#";
  int port = 1883;
  double duration = 0, idle = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` onto the value, so the loop's own step then lands on the next option.
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "mqtt-count: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host")
      host = next();
    else if (a == "--port")
      port = std::atoi(next());
    else if (a == "--topic")
      topic = next();
    else if (a == "--duration")
      duration = std::atof(next());
    else if (a == "--idle")
      idle = std::atof(next());
    else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "mqtt-count: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = true; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  mosquitto_lib_init();
  Counts counts;
  // With a null id the library makes one up, and the clean session leaves nothing behind at the
  // broker. `counts` comes back as `ctx` in onMessage, so it has to outlive the client.
  mosquitto* m = mosquitto_new(nullptr, true, &counts);
  mosquitto_message_callback_set(m, onMessage);
  if (mosquitto_connect(m, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(m, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "mqtt-count: cannot subscribe at %s:%d\n", host.c_str(), port);
    return 1;
  }
  // Flushed by hand because output to a pipe is buffered, and a script waiting for this line would
  // otherwise not see it until the end.
  std::printf("mqtt-count subscribed\n");
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  while (!g_stop) {
    // Waits at most 100 ms for traffic, so the stop flag and both time limits are still checked on
    // a silent topic.
    int rc = mosquitto_loop(m, 100, 1);
    // A lost connection ends the loop, but what arrived until then is still printed.
    if (rc != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "mqtt-count: connection lost: %s\n", mosquitto_strerror(rc));
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (duration > 0 && now - start > std::chrono::duration<double>(duration)) break;
    // Before the first message `last` is the clock's epoch, and without the test on `messages` the
    // run could end at once. With --idle 5 and the last message 12 s in, it ends just after 17 s.
    if (idle > 0 && counts.messages > 0 && now - counts.last > std::chrono::duration<double>(idle))
      break;
  }
  std::printf("{\"messages\":%llu,\"bytes\":%llu,\"topics\":{",
              static_cast<unsigned long long>(counts.messages),
              static_cast<unsigned long long>(counts.bytes));
  bool first = true;
  for (auto& [t, n] : counts.perTopic) {
    std::printf("%s\"%s\":%llu", first ? "" : ",", t.c_str(), static_cast<unsigned long long>(n));
    first = false;
  }
  std::printf("}}\n");
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return 0;
}
