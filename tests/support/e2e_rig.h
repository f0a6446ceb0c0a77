#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/brokers.h"
#include "support/mqtt_collector.h"
#include "support/platform_sim.h"
#include "support/process.h"

struct mosquitto;
struct mosquitto_message;

// The whole system on loopback for end-to-end tests: a real mosquitto, the
// platform simulator (gateway, command channel, Consul agent), station
// simulators and the driver executable, each on free ports, the driver in a
// temporary working directory with a generated etc/config.ini. An MQTT
// collector sees everything the driver publishes under data/# and logs/#.
//
//   sdtest::E2eRig rig;
//   int port = rig.addStation().port();
//   rig.writeDevices(sdtest::devicesJson({{.id = "d1", .uid = "u1", .port = port,
//                                          .tags = {{"t1", 1}}}}));
//   rig.startPlatform();
//   rig.startDriver();
//   ASSERT_TRUE(rig.mqtt().waitForCount("data/u1", 10, 10s)) << rig.transcript();
//   auto a = rig.request(R"({"requestId":"1","action":"reload"})");
namespace sdtest {

using Millis = std::chrono::milliseconds;

// A station-sim process on a port of its own. The port stays the same
// across restart(), so the driver's link reaches the new process.
class StationSim {
 public:
  // Starts tools/station-sim with `args` (without --port) on `port`
  // (0: a free one); throws when it does not report its address.
  explicit StationSim(std::vector<std::string> args, int port = 0);

  int port() const { return port_; }
  Process& process() { return *proc_; }

  void kill();     // SIGKILL, reaped
  void restart();  // a new process with the same arguments and port

  // Waits until the station has logged `n` receptions of `order` in all
  // (since the last restart); returns the last such line.
  std::optional<std::string> waitForOrder(const std::string& order, Millis bound,
                                          std::size_t n = 1);
  std::size_t ordersSeen(const std::string& order) const;
  // The address ("127.0.0.1:P") the last logged order came from: the
  // driver's end of the link.
  std::string lastSender() const;

 private:
  void launch();

  std::vector<std::string> args_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// The default arguments of a station: two channels of 8 constant samples
// (1.5) every 8 ms, with a start reply that is no data.
std::vector<std::string> defaultStationArgs();
// Points per batch of the default station.
inline constexpr std::size_t kDefaultBatchPoints = 8;

struct TagSpec {
  std::string id;
  int num = 1;
  int freqScale = 1;
};

struct DeviceSpec {
  std::string id;
  std::string uid;
  int port = 0;
  std::vector<TagSpec> tags;
  std::string model = "m1";
  int channels = 0;
  int startChannel = 0;
};

// The driver configuration for `devices`: one model per distinct model id
// (in order of first use), each device with its own settings and tags.
std::string devicesJson(const std::vector<DeviceSpec>& devices);

// Settings of the generated etc/config.ini.
struct DriverSettings {
  std::string serviceId = "svc-e2e";
  std::string logLevel = "debug";
  int mqttPort = 0;                        // 0: the rig's broker
  int gatewayPort = 0;                     // 0: the platform simulator
  int consulPort = 0;                      // 0: the platform simulator
  std::string extraIni;                    // appended as it is (sections and keys)
  std::map<std::string, std::string> env;  // extra variables of the driver's environment
};

class E2eRig {
 public:
  E2eRig();  // temporary folder, broker and collector; throws on failure
  // With a broker that keeps sessions and a durable collector, so that the
  // broker can be stopped and started again without the collector missing
  // what the driver publishes meanwhile.
  struct Options {
    bool durableBroker = false;
  };
  explicit E2eRig(Options opts);
  ~E2eRig();
  E2eRig(const E2eRig&) = delete;
  E2eRig& operator=(const E2eRig&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  MosquittoBroker& broker() { return *broker_; }
  MqttCollector& mqtt() { return *mqtt_; }

  StationSim& addStation(std::vector<std::string> args = defaultStationArgs());
  StationSim& station(std::size_t i) { return *stations_.at(i); }
  // One default station configured as device d1 (uid u1) with tags t1 and
  // t2 on its two channels; writes devices.json.
  StationSim& addDefaultDevice();

  // The driver configuration the simulator serves, re-read at each fetch.
  void writeDevices(const std::string& json);
  std::filesystem::path devicesPath() const { return dir() / "devices.json"; }

  // Starts platform-sim serving devices.json, on `port` (0: a free one).
  PlatformSim& startPlatform(std::vector<std::string> extraArgs = {}, int port = 0);
  PlatformSim& platform() { return *platform_; }
  void killPlatform();  // SIGKILL, reaped; the port is free again

  std::string iniText(const DriverSettings& s) const;
  // Writes etc/config.ini and starts the driver in dir().
  Process& startDriver(const DriverSettings& s = {});
  Process& driver() { return *driver_; }
  int healthPort() const { return healthPort_; }

  // A command-channel request through the simulator (its reply, or why
  // none came: 502 connection ended, 503 no driver, 504 no reply in time).
  PlatformSim::Answer request(const std::string& json, Millis bound = Millis(10000));
  // Waits until the driver has dialled the command channel `n` times.
  bool waitForChannel(std::size_t n = 1, Millis bound = Millis(15000));

  // Everything the processes wrote, for failure messages.
  std::string transcript() const;

 private:
  TempDir dir_;
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttCollector> mqtt_;
  std::vector<std::unique_ptr<StationSim>> stations_;
  std::unique_ptr<PlatformSim> platform_;
  std::unique_ptr<Process> driver_;
  int healthPort_ = 0;
};

// A data message's parts.
struct DataMessage {
  std::string uid;
  std::string modelId;
  std::string nodeId;
  std::map<std::string, double> fields;
  std::int64_t time = 0;
};
// Parses a data message; nothing when it is not one.
std::optional<DataMessage> parseDataMessage(const std::string& payload);

// The station simulator in the build tree (the driver: useDriver() in
// process.h).
std::string stationSimPath();

// Waits until `pred` holds, looking again every `step`: only for states no
// event announces (a thread's end seen in /proc).
bool pollUntil(const std::function<bool()>& pred, Millis bound, Millis step = Millis(20));

// Threads and open descriptors of this process.
std::size_t threadCount();
std::size_t fdCount();

}  // namespace sdtest
