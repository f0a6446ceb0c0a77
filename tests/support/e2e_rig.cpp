#include "support/e2e_rig.h"

#include <dirent.h>
#include <mosquitto.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace sdtest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string stationSimPath() {
  return SD_BINARY_DIR "/tools/station-sim";
}

// ---- station simulator ----

std::vector<std::string> defaultStationArgs() {
  return {"--channels",  "1-2",    "--pkgs",        "8",          "--interval",
          "0.001",       "--rate", "realtime",      "--waveform", "constant",
          "--amplitude", "1.5",    "--start-reply", "$OK!"};
}

StationSim::StationSim(std::vector<std::string> args, int port)
    : args_(std::move(args)), port_(port) {
  launch();
}

void StationSim::launch() {
  ProcessOptions o;
  o.exe = stationSimPath();
  o.args = args_;
  o.args.push_back("--port");
  o.args.push_back(std::to_string(port_));
  proc_ = std::make_unique<Process>(o);
  const std::string marker = "station-sim listening on 127.0.0.1:";
  auto line = proc_->waitForLine(Stream::Out, contains(marker), 10s);
  if (!line) throw std::runtime_error("station-sim did not start:\n" + proc_->transcript());
  port_ = std::stoi(line->substr(line->find(marker) + marker.size()));
}

void StationSim::kill() {
  proc_->signal(SIGKILL);
  proc_->waitExit(10s);
}

void StationSim::restart() {
  if (proc_) kill();
  proc_.reset();
  launch();
}

namespace {

// The station logs each order as "...: from A: ORDER: what it did".
LinePredicate orderLine(const std::string& order) {
  std::string needle = ": " + order + ":";
  return [needle](std::string_view l) {
    return l.find(" from ") != std::string_view::npos && l.find(needle) != std::string_view::npos;
  };
}

}  // namespace

std::optional<std::string> StationSim::waitForOrder(const std::string& order, Millis bound,
                                                    std::size_t n) {
  auto pred = orderLine(order);
  std::size_t seen = 0;
  // Counts over the growing output: waitForLine looks at each line once.
  return proc_->waitForLine(
      Stream::Out, [&](std::string_view l) { return pred(l) && ++seen >= n; }, bound);
}

std::size_t StationSim::ordersSeen(const std::string& order) const {
  auto pred = orderLine(order);
  std::size_t n = 0;
  for (const auto& l : proc_->lines(Stream::Out)) {
    if (pred(l)) ++n;
  }
  return n;
}

std::string StationSim::lastSender() const {
  std::string sender;
  for (const auto& l : proc_->lines(Stream::Out)) {
    auto at = l.find(" from ");
    if (at == std::string::npos) continue;
    auto end = l.find(": ", at + 6);
    if (end != std::string::npos) sender = l.substr(at + 6, end - at - 6);
  }
  return sender;
}

// ---- configuration ----

std::string devicesJson(const std::vector<DeviceSpec>& devices) {
  using nlohmann::json;
  std::vector<std::string> order;
  std::map<std::string, json> models;
  for (const DeviceSpec& d : devices) {
    if (!models.count(d.model)) {
      order.push_back(d.model);
      models[d.model] =
          json{{"id", d.model}, {"device", json::object()}, {"devices", json::array()}};
    }
    json tags = json::array();
    for (const TagSpec& t : d.tags) {
      tags.push_back(
          json{{"id", t.id}, {"name", t.id}, {"num", t.num}, {"freqScale", t.freqScale}});
    }
    json settings{{"driverName", "station"},
                  {"addr", "127.0.0.1"},
                  {"port", d.port},
                  {"channels", d.channels},
                  {"startChannel", d.startChannel}};
    models[d.model]["devices"].push_back(json{
        {"id", d.id}, {"uid", d.uid}, {"device", json{{"tags", tags}, {"settings", settings}}}});
  }
  json all = json::array();
  for (const std::string& m : order) all.push_back(models[m]);
  return all.dump();
}

// ---- the rig ----

E2eRig::E2eRig() : E2eRig(Options{}) {}

E2eRig::E2eRig(Options opts) : dir_("sdtest-e2e") {
  broker_ = std::make_unique<MosquittoBroker>(MosquittoOptions{.persistent = opts.durableBroker});
  mqtt_ = std::make_unique<MqttCollector>(
      broker_->port(), std::vector<std::string>{"data/#", "logs/#"}, opts.durableBroker);
  healthPort_ = freeLoopbackPort();
}

// The driver goes first, so that nothing it still talks to is gone.
E2eRig::~E2eRig() {
  driver_.reset();
  platform_.reset();
  stations_.clear();
  mqtt_.reset();
  broker_.reset();
}

StationSim& E2eRig::addStation(std::vector<std::string> args) {
  stations_.push_back(std::make_unique<StationSim>(std::move(args)));
  return *stations_.back();
}

StationSim& E2eRig::addDefaultDevice() {
  StationSim& st = addStation();
  writeDevices(devicesJson({{.id = "d1",
                             .uid = "u1",
                             .port = st.port(),
                             .tags = {{"t1", 1}, {"t2", 2}},
                             .channels = 2}}));
  return st;
}

void E2eRig::writeDevices(const std::string& json) {
  // Written aside and renamed, so that a fetch never reads half a file.
  fs::path tmp = dir() / "devices.json.new";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << json;
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, devicesPath());
}

PlatformSim& E2eRig::startPlatform(std::vector<std::string> extraArgs, int port) {
  std::vector<std::string> args = {"--config", devicesPath().string(), "--port",
                                   std::to_string(port)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  platform_ = std::make_unique<PlatformSim>(std::move(args));
  return *platform_;
}

void E2eRig::killPlatform() {
  if (!platform_) return;
  platform_->process().signal(SIGKILL);
  platform_->process().waitExit(10s);
}

std::string E2eRig::iniText(const DriverSettings& s) const {
  auto portOr = [this](int p) {
    if (p != 0) return p;
    if (!platform_) throw std::runtime_error("the platform simulator is not started");
    return platform_->port();
  };
  std::string ini;
  ini += "[driver]\nid = d1\nname = station\n";
  ini += "[service]\nid = " + s.serviceId +
         "\nname = acq\nhost = 127.0.0.1\nport = " + std::to_string(healthPort_) + "\n";
  ini += "[traefik]\nhost = 127.0.0.1\nport = " + std::to_string(portOr(s.gatewayPort)) + "\n";
  ini += "[consul]\nhost = 127.0.0.1\nport = " + std::to_string(portOr(s.consulPort)) + "\n";
  ini += "[mqtt]\nhost = 127.0.0.1\nport = " +
         std::to_string(s.mqttPort != 0 ? s.mqttPort : broker_->port()) + "\nusername =\n";
  ini += "[log]\nlevel = " + s.logLevel + "\n";
  ini += s.extraIni;
  return ini;
}

Process& E2eRig::startDriver(const DriverSettings& s) {
  fs::create_directories(dir() / "etc");
  {
    std::ofstream f(dir() / "etc" / "config.ini");
    f << iniText(s);
  }
  ProcessOptions o;
  useDriver(o);
  o.workDir = dir();
  // Only the test's configuration counts: no proxies or dotted variables of
  // the machine.
  o.clearEnv = true;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["TZ"] = "UTC";
  o.env.insert(s.env.begin(), s.env.end());
  driver_ = std::make_unique<Process>(o);
  return *driver_;
}

PlatformSim::Answer E2eRig::request(const std::string& json, Millis bound) {
  return platform_->request(json, bound);
}

bool E2eRig::waitForChannel(std::size_t n, Millis bound) {
  return platform_->waitForConnections(n, bound);
}

std::string E2eRig::transcript() const {
  std::string t;
  if (driver_) t += "--- driver ---\n" + driver_->transcript();
  if (platform_) t += "--- platform-sim ---\n" + platform_->process().transcript();
  for (std::size_t i = 0; i < stations_.size(); ++i) {
    t += "--- station " + std::to_string(i) + " ---\n" + stations_[i]->process().transcript();
  }
  return t;
}

// ---- helpers ----

std::optional<DataMessage> parseDataMessage(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    DataMessage m;
    m.uid = j.at("uid").get<std::string>();
    m.modelId = j.at("modelId").get<std::string>();
    m.nodeId = j.at("nodeId").get<std::string>();
    m.time = j.at("time").get<std::int64_t>();
    for (auto& [k, v] : j.at("fields").items()) m.fields[k] = v.get<double>();
    return m;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool pollUntil(const std::function<bool()>& pred, Millis bound, Millis step) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

namespace {

std::size_t entries(const char* path) {
  DIR* d = ::opendir(path);
  if (!d) return 0;
  std::size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::size_t threadCount() {
  return entries("/proc/self/task");
}

std::size_t fdCount() {
  return entries("/proc/self/fd") - 1;  // the listing's own descriptor
}

}  // namespace sdtest
