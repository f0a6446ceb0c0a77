// platform-sim: stands in for the IoT platform around one driver process
// (the gateway's configuration endpoint and command channel, and the
// Consul agent), for people trying the driver and for tests.

#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>

#include "console_in.h"
#include "sim.h"

namespace {

// Turns command-line arguments into the simulator's options, opens its listening ports and runs
// everything on one event loop until SIGINT or SIGTERM. Parsing comes first, so a bad argument
// ends the process before a socket is opened. The TLS port is added only when a certificate is
// given. Lines from standard input reach the same Sim object that the HTTP routes use, on the same
// loop, so neither side needs a lock. The exit code is 0 after help or a signal, 1 after an
// exception and 2 after wrong arguments.
constexpr const char* kUsage = R"(usage: platform-sim [options]

Plays the platform around one driver process on 127.0.0.1:
  GET  /driver/driver/<driverId>/<serviceId>/config   the driver configuration (--config)
  GET  /driver/ws                                     the command channel (WebSocket)
  PUT  /v1/agent/service/register                     the Consul agent: recorded, answered 200
  PUT  /v1/agent/check/deregister/<id>
  PUT  /v1/agent/service/deregister/<id>
Control endpoints:
  POST /sim/request[?timeout=MS]    body = request JSON, sent as it is; answers with the reply
  POST /sim/command[?timeout=MS]    body = a console command (below); answers with the reply
  GET  /sim/wait-connection?count=N[&timeout=MS]   waits for the Nth driver connection
  GET  /sim/state                   connections (with the driver's decoded query),
                                    configuration fetches, replies, pongs, the driver's pings
  GET  /sim/registrations           the agent requests received
  POST /sim/close[?code=N&reason=T] close the command channel with a close frame
  POST /sim/drop                    drop the command channel's TCP connection
  POST /sim/ping[?data=T]           send a ping
  POST /sim/flood?count=N           body = a message sent N times; from then on nothing
                                    is read on that connection (replies, pongs)
  POST /sim/greeting                body = text sent first on every later connection
Console commands (standard input), replies are printed:
  start | reload | run <nodeId> <command-json> | debug [<json>] | raw <text> | <json>
  close [code] | drop | ping | state | help

Options:
  --port N                 port to listen on (0: a free one; default 0)
  --config FILE            driver configuration file, read on every fetch
  --status N               answer configuration fetches with status N
  --fail-first N           answer the first N fetches with 503
  --consul-status N        answer the agent requests with status N
  --consul-check-status N  answer only the check deregistration with status N
  --reply-timeout MS       default bound for a reply (default 10000)
  --greeting TEXT          send TEXT first on every new command-channel connection
  --tls-cert FILE          with --tls-key: a second port serves every route over TLS
  --tls-key FILE           (https and wss), with this certificate (PEM) and key
  --tls-port N             the TLS port (0: a free one; default 0)
  --help                   this text
)";

// The whole text must be a number: std::from_chars takes no leading space or plus sign, and the
// check on p refuses trailing characters. When there are no digits or the value overflows, `out`
// keeps what the caller put there, but for "12x" it already holds 12 when false comes back.
bool parseInt(const char* text, long long& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end;
}

// Fills `o` from the arguments; false (after a message) when they are wrong.
bool parseArgs(int argc, char** argv, sim::Options& o, bool& help) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Help wins over whatever follows it, but a wrong argument before it has already failed.
    if (a == "--help" || a == "-h") {
      help = true;
      return true;
    }
    // From here on an option needs a value, so a last argument standing alone is an error whether
    // or not its name is known.
    if (i + 1 >= argc) {
      std::cerr << "platform-sim: " << a << (a.starts_with("--") ? " needs a value" : ": unknown")
                << "\n";
      return false;
    }
    std::string v = argv[++i];
    long long n = 0;
    // Tried on every value, though only the numeric options look at the result. A value that is no
    // number or out of range fails its branch's condition and falls through to the last else:
    // "--port 70000" parses, fails n <= 65535 and ends as a bad option.
    bool numeric = parseInt(v.c_str(), n);
    if (a == "--config") {
      o.configPath = v;
    } else if (a == "--port" && numeric && n >= 0 && n <= 65535) {
      o.port = static_cast<unsigned short>(n);
    } else if (a == "--status" && numeric && n >= 100 && n <= 999) {
      o.configStatus = static_cast<int>(n);
    } else if (a == "--fail-first" && numeric && n >= 0) {
      o.failFirst = static_cast<int>(n);
    } else if (a == "--consul-status" && numeric && n >= 100 && n <= 999) {
      o.consulStatus = static_cast<int>(n);
    } else if (a == "--consul-check-status" && numeric && n >= 100 && n <= 999) {
      o.consulCheckStatus = static_cast<int>(n);
    } else if (a == "--tls-cert") {
      o.tlsCert = v;
    } else if (a == "--tls-key") {
      o.tlsKey = v;
    } else if (a == "--tls-port" && numeric && n >= 0 && n <= 65535) {
      o.tlsPort = static_cast<unsigned short>(n);
    } else if (a == "--greeting") {
      o.greeting = v;
    } else if (a == "--reply-timeout" && numeric && n > 0) {
      o.replyTimeout = sim::Millis(n);
    } else {
      std::cerr << "platform-sim: bad option " << a << " " << v << " (see --help)\n";
      return false;
    }
  }
  return true;
}

// Console commands from standard input, handled on the event loop.
class Console {
 public:
  // The handler keeps `this`, so a Console must stay at one address while lines can still arrive.
  Console(sim::Sim& s, sim::asio::io_context& ioc)
      : sim_(s), in_(ioc, [this](const std::string& line) { handle(line); }) {}

  void start() { in_.start(); }

 private:
  void handle(const std::string& line) {
    if (line.empty()) return;
    // Without a space, find returns npos and the whole line is the word. Lines whose word isn't
    // matched below are left to requestFromCommand.
    std::string word = line.substr(0, line.find(' '));
    if (word == "help") return sim::say(kUsage);
    if (word == "state") return sim::say(sim_.stateJson());
    if (word == "drop") return sim::say(sim_.dropDriver() ? "dropped" : "no driver connected");
    if (word == "ping")
      return sim::say(sim_.pingDriver("sim") ? "ping sent" : "no driver connected");
    if (word == "close") {
      long long code = 1000;
      // The argument starts after the six characters of "close ": "close 1001" gives "1001", while
      // a bare "close" keeps 1000, WebSocket's normal closure.
      std::string arg = line.size() > 6 ? line.substr(6) : "";
      if (!arg.empty()) parseInt(arg.c_str(), code);
      return sim::say(sim_.closeDriver(static_cast<int>(code), "") ? "close sent"
                                                                   : "no driver connected");
    }
    std::optional<std::string> text = sim_.requestFromCommand(line);
    if (!text) return sim::say("unknown command (try help): " + line);
    // The callback prints only a failure. It captures nothing, so it can run long after this call
    // has returned.
    sim_.sendRequest(*text, sim_.options().replyTimeout, [](const sim::ReplyOutcome& o) {
      if (!o.reply) sim::say("no reply: " + o.why);
    });
  }

  sim::Sim& sim_;
  sim::ConsoleInput in_;
};

}  // namespace

int main(int argc, char** argv) {
  sim::Options opts;
  bool help = false;
  if (!parseArgs(argc, argv, opts, help)) return 2;
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  // Done before any socket exists, so a driver that goes away during a write shows up as an error
  // of that write.
  sim::ignoreBrokenPipes();
  try {
    // Declared first and so destroyed last: the Sim, the acceptors, the signal set and the console
    // all refer to it.
    sim::asio::io_context ioc;
    sim::Sim s(ioc, opts);
    sim::tcp::acceptor acceptor(ioc);
    sim::tcp::endpoint ep(sim::asio::ip::make_address("127.0.0.1"), opts.port);
    acceptor.open(ep.protocol());
    acceptor.set_option(sim::tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    sim::listen(s, acceptor);
    // Declared outside the if because the TLS accept loop keeps references to ctx and tlsAcceptor,
    // which must stay valid while the event loop runs.
    sim::asio::ssl::context ctx(sim::asio::ssl::context::tls_server);
    sim::tcp::acceptor tlsAcceptor(ioc);
    if (!opts.tlsCert.empty()) {
      // A certificate file that can't be loaded throws, and the catch below turns that into exit
      // code 1.
      ctx.use_certificate_chain_file(opts.tlsCert);
      ctx.use_private_key_file(opts.tlsKey, sim::asio::ssl::context::pem);
      sim::tcp::endpoint tep(sim::asio::ip::make_address("127.0.0.1"), opts.tlsPort);
      tlsAcceptor.open(tep.protocol());
      tlsAcceptor.set_option(sim::tcp::acceptor::reuse_address(true));
      tlsAcceptor.bind(tep);
      tlsAcceptor.listen();
      sim::listenTls(s, tlsAcceptor, ctx);
      sim::say("platform-sim TLS on 127.0.0.1:" +
               std::to_string(tlsAcceptor.local_endpoint().port()));
    }

    sim::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // The accept loops always leave work pending, so run() doesn't return by itself; stop() is
    // what ends it normally.
    signals.async_wait([&ioc](boost::system::error_code, int) { ioc.stop(); });

    Console console(s, ioc);
    console.start();
    // By now the ports are listening and the console has started, so whoever waits for this line
    // can connect. The port is asked of the socket because option 0 lets the system choose it.
    sim::say("platform-sim listening on 127.0.0.1:" +
             std::to_string(acceptor.local_endpoint().port()));
    ioc.run();
  } catch (const std::exception& ex) {
    std::cerr << "platform-sim: " << ex.what() << "\n";
    return 1;
  }
  return 0;
}
