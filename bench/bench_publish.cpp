// Publishing benchmarks: value conversion on a tag record, serialising a
// 16-field point, and WritePoints over MQTT (1 and 4 threads, with and
// without a subscriber) and AMQP, each beside a raw-socket publisher that
// writes the same pre-encoded messages into the same broker in the same run.
//
//   build-*/bench/bench_publish [--benchmark_min_time=2]
//
// The brokers are started by the program itself on private loopback ports.
// Columns: items_per_second is messages per second; cpu_us/msg is this
// process's CPU (all threads) per message; broker_us/msg the broker's.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/amqp/amqp_client.h"
#include "sdk/core/json.h"
#include "sdk/mqtt/mqtt_client.h"
#include "sdk/mqtt/mqtt_packet.h"
#include "sdk/publish/convert.h"
#include "sdk/publish/publish.h"
// The broker fixtures come from the test rig library the tests use too.
#include "support/brokers.h"
#include "support/process.h"

// ---- allocation counting, to show the hot path allocates nothing ----
// (GCC takes the replaced global operators for a mismatch with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

static std::atomic<std::uint64_t> g_allocs{0};

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using sdk::Value;
using namespace std::chrono_literals;

// A tag as the station driver keeps it: fixed after configuration, with its
// parsed JSON form at hand.
class KeptTag : public sdk::Record {
 public:
  explicit KeptTag(int channel) {
    std::string id = "tag-" + std::to_string(channel);
    form_ = Value::makeMap({{"id", Value::makeString(id)},
                            {"name", Value::makeString("channel " + std::to_string(channel))},
                            {"unit", Value::makeString("mV")},
                            {"freqScale", Value::makeFloat64(1)}});
    map_ = sdk::json::parse(sdk::json::write(form_).value).value.asMap();
  }
  sdk::Error appendJson(std::string& out) const override { return sdk::json::append(out, form_); }
  const sdk::Map* jsonObject() const override { return &map_; }

 private:
  Value form_;
  sdk::Map map_;
};

sdk::Point stationPoint(const std::string& uid) {
  sdk::Point p{uid, "model-7", "node-42", {}, 1600000000000};
  for (int c = 0; c < 16; ++c) {
    p.Fields.push_back({Value::makeRecord(std::make_shared<KeptTag>(c)),
                        Value::makeFloat32(0.1f * static_cast<float>(c) + 23.517f)});
  }
  return p;
}

// ---- micro benchmarks ----

void BM_ConvertValueTagRecord(benchmark::State& state) {
  Value tag = Value::makeRecord(std::make_shared<KeptTag>(3));
  Value raw = Value::makeFloat32(23.5f);
  for (auto _ : state) benchmark::DoNotOptimize(sdk::ConvertValue(tag, raw));
}

void BM_ConvertValueGeneralPath(benchmark::State& state) {
  Value tag = Value::makeMap({{"id", Value::makeString("t")},
                              {"tagValue", Value::makeMap({{"minRaw", Value::makeFloat64(0)},
                                                           {"maxRaw", Value::makeFloat64(4095)},
                                                           {"minValue", Value::makeString("-10")},
                                                           {"maxValue", Value::makeFloat64(10)}})},
                              {"fixed", Value::makeFloat64(2)}});
  Value raw = Value::makeUint16(3000);
  for (auto _ : state) benchmark::DoNotOptimize(sdk::ConvertValue(tag, raw));
}

void BM_EncodePoint16Fields(benchmark::State& state) {
  sdk::Point p = stationPoint("dev-01");
  std::string out;
  (void)sdk::encodePoint(p, out);  // the thread's buffers grow once
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sdk::encodePoint(p, out));
  }
  state.counters["allocs/point"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(out.size());
  state.SetItemsProcessed(state.iterations());
}

// A tag of the station driver's own kind: without conversion settings, so
// its id is read without a look-up in its map.
class PlainTag : public KeptTag {
 public:
  explicit PlainTag(int channel) : KeptTag(channel), id_("tag-" + std::to_string(channel)) {}
  const std::string* plainTagId() const override { return &id_; }

 private:
  std::string id_;
};

// The driver's case: plain tags and new sine samples in every point, as
// 32-bit floats.
void BM_EncodePointPlainTags(benchmark::State& state) {
  sdk::Point p{"dev-01", "model-7", "node-42", {}, 1600000000000};
  for (int c = 0; c < 16; ++c) {
    p.Fields.push_back({Value::makeRecord(std::make_shared<PlainTag>(c)), Value::makeFloat32(0)});
  }
  std::vector<float> samples(16 * 4096);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
  }
  std::string out;
  std::size_t at = 0;
  for (auto _ : state) {
    for (std::size_t c = 0; c < 16; ++c) p.Fields[c].Value = Value::makeFloat32(samples[at + c]);
    at = (at + 16) % samples.size();
    benchmark::DoNotOptimize(sdk::encodePoint(p, out));
  }
  state.SetItemsProcessed(state.iterations());
}

// Set-up or raw-socket failures end the benchmark, not the program (the
// brokers must still be stopped).
template <class F>
void guarded(benchmark::State& state, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// ---- CPU accounting ----

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double pidCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Thread 0 measures the whole run: every thread does the same number of
// iterations at the same time.
class CpuMeter {
 public:
  CpuMeter(const benchmark::State& state, pid_t broker) : broker_(broker) {
    if (state.thread_index() != 0) return;
    self_ = processCpuSeconds();
    brokerStart_ = broker_ > 0 ? pidCpuSeconds(broker_) : 0;
  }
  void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    double msgs = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_us/msg"] = (processCpuSeconds() - self_) * 1e6 / msgs;
    if (broker_ > 0) {
      state.counters["broker_us/msg"] = (pidCpuSeconds(broker_) - brokerStart_) * 1e6 / msgs;
    }
  }

 private:
  pid_t broker_;
  double self_ = 0, brokerStart_ = 0;
};

// ---- a raw MQTT publisher: one pre-encoded PUBLISH per write ----

std::string encodePublish(const std::string& topic, const std::string& payload) {
  std::string p;
  sdk::mqtt::appendPublish(p, topic, payload);
  return p;
}

// Blocking or not (rabbitmq-c's socket is non-blocking): all bytes written.
void writeAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      throw std::runtime_error(std::string("raw publisher: ") + std::strerror(errno));
    }
  }
}

class RawMqtt {
 public:
  explicit RawMqtt(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("raw publisher: connect failed");
    }
    // CONNECT: MQTT 3.1.1, clean session, no keep-alive, client id "raw-bench".
    std::string connect;
    sdk::mqtt::appendConnect(connect, "raw-bench", 0);
    writeAll(fd_, connect);
    char connack[4];
    if (::read(fd_, connack, 4) != 4 || connack[3] != 0) {
      throw std::runtime_error("raw publisher: no CONNACK");
    }
  }
  ~RawMqtt() { ::close(fd_); }
  void publish(const std::string& packet) {
    std::lock_guard lk(mu_);
    writeAll(fd_, packet);
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
};

// ---- MQTT rig ----

struct MqttRig {
  sdtest::MosquittoBroker broker;
  std::unique_ptr<sdk::MqttClient> client;
  std::unique_ptr<RawMqtt> raw;
  std::unique_ptr<sdtest::Process> subscriber;

  MqttRig() {
    sdk::MqttOptions o;
    o.host = "127.0.0.1";
    o.port = broker.port();
    o.clientId = "bench-client";
    auto r = sdk::MqttClient::connect(o, [](const sdk::Error& e) {
      std::fprintf(stderr, "connection lost: %s\n", e.text().c_str());
    });
    if (r.err) throw std::runtime_error(r.err.text());
    client = std::move(r.value);
    raw = std::make_unique<RawMqtt>(broker.port());
  }

  // One subscriber process on data/#, discarding what it gets, or none.
  void setSubscriber(bool on) {
    if (!on) {
      subscriber.reset();  // SIGKILL: the broker drops it at once
      return;
    }
    if (subscriber) return;
    std::string id = "bench-sub-" + std::to_string(++subscribers);
    sdtest::ProcessOptions po;
    po.exe = "/bin/sh";
    po.args = {"-c", "exec /usr/bin/mosquitto_sub -h 127.0.0.1 -p " +
                         std::to_string(broker.port()) + " -i " + id + " -t 'data/#' >/dev/null"};
    subscriber = std::make_unique<sdtest::Process>(po);
    if (!broker.waitForLog(id + " 0 data/#", 10s)) {
      throw std::runtime_error("subscriber did not subscribe: " + broker.transcript());
    }
  }
  int subscribers = 0;
};

// Started on first use and kept for the program's life; each benchmark
// sets the subscriber it wants before its threads start timing.
MqttRig* mqttRig(bool withSubscriber) {
  static std::unique_ptr<MqttRig> rig;
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (!rig) rig = std::make_unique<MqttRig>();
  rig->setSubscriber(withSubscriber);
  return rig.get();
}

// Runs the step that `makeStep` builds for this thread's point in the timed
// loop, with the broker's CPU measured alongside.
template <class MakeStep>
void mqttLoop(benchmark::State& state, bool withSubscriber, MakeStep makeStep) {
  guarded(state, [&] {
    MqttRig* rig = mqttRig(withSubscriber);
    auto step = makeStep(*rig, stationPoint("dev-" + std::to_string(state.thread_index())));
    CpuMeter cpu(state, rig->broker.pid());
    for (auto _ : state) {
      if (sdk::Error e = step()) {
        state.SkipWithError(e.text().c_str());
        break;
      }
    }
    cpu.report(state);
  });
}

void mqttWritePoints(benchmark::State& state, bool withSubscriber) {
  mqttLoop(state, withSubscriber, [](MqttRig& rig, sdk::Point p) {
    return
        [&rig, p = std::move(p)] { return sdk::writePoints(p, "mqtt", rig.client.get(), nullptr); };
  });
}

// The client's publish alone, on the same pre-encoded payload as the raw
// publisher: the cost of the client without the conversion and encoding.
void mqttClientPublish(benchmark::State& state, bool withSubscriber) {
  mqttLoop(state, withSubscriber, [](MqttRig& rig, const sdk::Point& p) {
    std::string payload;
    (void)sdk::encodePoint(p, payload);
    return [&rig, topic = "data/" + p.Uid, payload = std::move(payload)] {
      return rig.client->publish(topic, payload);
    };
  });
}

void mqttRaw(benchmark::State& state, bool withSubscriber) {
  mqttLoop(state, withSubscriber, [](MqttRig& rig, const sdk::Point& p) {
    std::string payload;
    (void)sdk::encodePoint(p, payload);
    return [&rig, packet = encodePublish("data/" + p.Uid, payload)] {
      rig.raw->publish(packet);
      return sdk::Error{};
    };
  });
}

void registerMqtt(bool withSubscriber) {
  const std::string suffix = withSubscriber ? "/one_subscriber" : "/no_subscriber";
  for (int threads : {1, 4}) {
    benchmark::RegisterBenchmark(("MqttWritePoints" + suffix).c_str(), mqttWritePoints,
                                 withSubscriber)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("MqttClientPublish" + suffix).c_str(), mqttClientPublish,
                                 withSubscriber)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("MqttRawSocket" + suffix).c_str(), mqttRaw, withSubscriber)
        ->Threads(threads)
        ->UseRealTime();
  }
}

// ---- AMQP ----

void appendU16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}
void appendU32(std::string& s, std::uint32_t v) {
  appendU16(s, v >> 16);
  appendU16(s, v & 0xffff);
}
void appendShortStr(std::string& s, const std::string& v) {
  s.push_back(static_cast<char>(v.size()));
  s += v;
}
std::string frame(int type, const std::string& payload) {
  std::string f(1, static_cast<char>(type));
  appendU16(f, 1);  // channel 1
  appendU32(f, static_cast<std::uint32_t>(payload.size()));
  f += payload;
  f.push_back(static_cast<char>(0xCE));
  return f;
}

// basic.publish, content header (text/plain, delivery mode 1) and body.
std::string encodeAmqpPublish(const std::string& key, const std::string& body) {
  std::string method;
  appendU16(method, 60);
  appendU16(method, 40);
  appendU16(method, 0);
  appendShortStr(method, "data");
  appendShortStr(method, key);
  method.push_back(0);
  std::string header;
  appendU16(header, 60);
  appendU16(header, 0);
  appendU32(header, 0);
  appendU32(header, static_cast<std::uint32_t>(body.size()));
  appendU16(header, 0x9000);
  appendShortStr(header, "text/plain");
  header.push_back(1);
  return frame(1, method) + frame(2, header) + frame(3, body);
}

// Logged in and channel 1 opened by rabbitmq-c; then frames go straight to
// the socket.
class RawAmqp {
 public:
  explicit RawAmqp(const sdtest::RabbitBroker& b) : conn_(amqp_new_connection()) {
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(s, "127.0.0.1", b.port()) != AMQP_STATUS_OK) {
      throw std::runtime_error("raw amqp: connect failed");
    }
    amqp_rpc_reply_t r = amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                    b.user().c_str(), b.password().c_str());
    amqp_channel_open(conn_, 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL ||
        amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) {
      throw std::runtime_error("raw amqp: login failed");
    }
    fd_ = amqp_get_sockfd(conn_);
  }
  ~RawAmqp() { amqp_destroy_connection(conn_); }
  void publish(const std::string& frames) {
    std::lock_guard lk(mu_);
    writeAll(fd_, frames);
  }

 private:
  amqp_connection_state_t conn_;
  int fd_ = -1;
  std::mutex mu_;
};

struct AmqpRig {
  sdtest::RabbitBroker broker;
  std::unique_ptr<sdk::AmqpConnection> conn;
  std::unique_ptr<RawAmqp> raw;
  std::string error;

  AmqpRig() {
    if (!broker.ok()) {
      error = broker.error();
      return;
    }
    auto r = sdk::AmqpConnection::dial(broker.url());
    if (r.err) {
      error = "dial: " + r.err.text();
      return;
    }
    conn = std::move(r.value);
    raw = std::make_unique<RawAmqp>(broker);
  }
};

AmqpRig* amqpRig() {
  static std::unique_ptr<AmqpRig> rig;
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (!rig) rig = std::make_unique<AmqpRig>();
  return rig.get();
}

void amqpWritePoints(benchmark::State& state) {
  guarded(state, [&] {
    AmqpRig* rig = amqpRig();
    if (!rig->error.empty()) {
      state.SkipWithError(rig->error.c_str());
      return;
    }
    sdk::Point p = stationPoint("dev-" + std::to_string(state.thread_index()));
    CpuMeter cpu(state, -1);
    for (auto _ : state) {
      if (sdk::Error e = sdk::writePoints(p, "rabbit", nullptr, rig->conn.get())) {
        state.SkipWithError(e.text().c_str());
        break;
      }
    }
    cpu.report(state);
  });
}

void amqpRaw(benchmark::State& state) {
  guarded(state, [&] {
    AmqpRig* rig = amqpRig();
    if (!rig->error.empty()) {
      state.SkipWithError(rig->error.c_str());
      return;
    }
    sdk::Point p = stationPoint("dev-" + std::to_string(state.thread_index()));
    std::string body;
    (void)sdk::encodePoint(p, body);
    const std::string frames = encodeAmqpPublish("data." + p.Uid, body);
    CpuMeter cpu(state, -1);
    for (auto _ : state) rig->raw->publish(frames);
    cpu.report(state);
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("ConvertValueTagRecord", BM_ConvertValueTagRecord);
  benchmark::RegisterBenchmark("ConvertValueGeneralPath", BM_ConvertValueGeneralPath);
  benchmark::RegisterBenchmark("EncodePoint16Fields", BM_EncodePoint16Fields);
  benchmark::RegisterBenchmark("EncodePointPlainTags", BM_EncodePointPlainTags);
  registerMqtt(false);
  registerMqtt(true);
  for (int threads : {1, 4}) {
    benchmark::RegisterBenchmark("AmqpWritePoints", amqpWritePoints)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("AmqpRawSocket", amqpRaw)->Threads(threads)->UseRealTime();
  }
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    // Reached only through a failed set-up; the brokers are stopped on the
    // way out by the rigs' destructors.
    std::fprintf(stderr, "benchmark aborted: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
