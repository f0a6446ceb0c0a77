#include "service/client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "models/models.h"
#include "sdk/core/console.h"
#include "sdk/core/json.h"
#include "sdk/core/text.h"
#include "service/batch_budget.h"
#include "service/device.h"
#include "service/operation.h"

namespace service {
namespace {

// How long a Start waits for the pipelines it replaces to end.
constexpr std::chrono::seconds kRetireWait{5};

// The arguments of Debug.
struct debug {
  std::string DeviceID;  // "id"
  std::string Order;     // "order"
};

// A text field of the debug record and the member it takes: the exact key
// first, otherwise the first in byte order that differs only in letter
// case; of a repeated key the last value. The members are read as they
// come, so a large argument is never held as a tree.
struct TextField {
  explicit TextField(std::string_view n) : name(n) {}

  std::string_view name;
  std::optional<sdk::json::Member> chosen;
  bool exact = false;

  void offer(sdk::json::Member& m) {
    if (!sdk::text::equalFold(m.key, name)) return;
    bool isExact = m.key == name;
    if (isExact || (!exact && (!chosen || m.key <= chosen->key))) {
      exact = exact || isExact;
      chosen = std::move(m);
    }
  }

  sdk::Error read(std::string& out) const {
    if (!chosen || chosen->kind == sdk::Kind::Null) return {};
    if (chosen->kind != sdk::Kind::String) {
      return sdk::json::cannotUnmarshal(chosen->kind,
                                        "debug field " + std::string(name) + " of type string");
    }
    out = chosen->string;
    return {};
  }
};

sdk::Error readDebug(std::string_view args, debug& out) {
  TextField id("id");
  TextField order("order");
  sdk::Result<sdk::Kind> kind =
      sdk::json::readMembers(args, false, nullptr, [&](sdk::json::Member&& m) {
        id.offer(m);
        order.offer(m);
      });
  if (kind.err) return kind.err;
  if (kind.value == sdk::Kind::Null) return {};
  if (kind.value != sdk::Kind::Map) return sdk::json::cannotUnmarshal(kind.value, "debug record");
  if (sdk::Error err = id.read(out.DeviceID)) return err;
  return order.read(out.Order);
}

// The command channel re-encodes a command as JSON, so a framed order may
// arrive as a JSON string; its text is the order.
std::string orderText(std::string_view cmd) {
  if (!cmd.empty() && cmd.front() == '"') {
    sdk::Result<sdk::Value> v = sdk::json::parse(cmd);
    if (!v.err && v.value.kind() == sdk::Kind::String) return v.value.asString();
  }
  return std::string(cmd);
}

PipelineOptions withBudget(PipelineOptions opts) {
  if (!opts.budget) opts.budget = std::make_shared<BatchBudget>(kBatchBudgetBytes);
  return opts;
}

}  // namespace

Client::Client(PipelineOptions opts) : opts_(withBudget(std::move(opts))) {}

Client::~Client() {
  std::vector<std::shared_ptr<Pipeline>> all;
  {
    sdk::MutexLock lk(mu_);
    for (auto& [id, p] : byId_) all.push_back(p);
    all.insert(all.end(), live_.begin(), live_.end());
    all.insert(all.end(), retired_.begin(), retired_.end());
    byId_.clear();
    live_.clear();
    retired_.clear();
  }
  // Close every link first so the pipelines end side by side, then join them
  // as the last references go.
  for (auto& p : all) p->shutdown();
  all.clear();
}

void Client::reapLocked() {
  std::erase_if(retired_, [](const std::shared_ptr<Pipeline>& p) { return p->finished(); });
}

std::shared_ptr<Pipeline> Client::find(const std::string& deviceID) const {
  sdk::MutexLock lk(mu_);
  auto it = byId_.find(deviceID);
  return it == byId_.end() ? nullptr : it->second;
}

sdk::Error Client::Start(sdk::App& app, std::string_view modelsAsBytes) {
  sdk::console::debug("starting client");
  std::vector<models::Model> ms;
  if (sdk::Error err = models::readModels(modelsAsBytes, ms)) {
    return sdk::Error("unmarshal failed: " + err.text());
  }
  sdk::Result<std::vector<models::Device>> devices = devicesFromModels(ms);
  if (devices.err) return devices.err;

  sdk::MutexLock startLk(startMu_);
  retireAll();
  std::map<std::string, std::shared_ptr<Pipeline>> next;
  sdk::MutexLock lk(mu_);
  sdk::console::debug("devices: " + models::dumpDevices(devices.value));
  for (models::Device& d : devices.value) {
    std::string id = d.Id;
    auto p = std::make_shared<Pipeline>(std::move(d), app, opts_);
    next[id] = p;
    live_.push_back(p);
    p->start();
  }
  byId_.swap(next);
  return {};
}

void Client::retireAll() {
  std::vector<std::shared_ptr<Pipeline>> ending;
  {
    sdk::MutexLock lk(mu_);
    for (const auto& p : live_) {
      if (sdk::Error err = p->close()) sdk::console::error("client stop failed: ", err);
    }
    retired_.insert(retired_.end(), live_.begin(), live_.end());
    live_.clear();
    ending = retired_;
  }
  // A pipeline ends at once once its link is closed, unless its sender is
  // still handing a slow broker the batches it had; those are left to end
  // on their own and are released later.
  const auto deadline = std::chrono::steady_clock::now() + kRetireWait;
  for (const auto& p : ending) (void)p->waitFinished(deadline);
  ending.clear();
  sdk::MutexLock lk(mu_);
  reapLocked();
}

sdk::Error Client::Stop(sdk::App& app) {
  sdk::MutexLock lk(mu_);
  for (const auto& p : live_) {
    if (sdk::Error err = p->close()) {
      sdk::console::error("client stop failed: ", err);
      return err;
    }
  }
  // Stopping does not wait: the pipelines end on their own once their reads
  // fail, and are released at a later Start, Stop or destruction.
  retired_.insert(retired_.end(), live_.begin(), live_.end());
  live_.clear();
  reapLocked();
  sdk::console::debug("successfully stopped client");
  return {};
}

sdk::Error Client::Reload(sdk::App& app, std::string_view models) {
  sdk::console::debug("reloading client");
  // A text too deep to read is refused before anything stops: it can never
  // become a configuration, so the running one goes on.
  if (sdk::Error err = sdk::json::checkDepth(models)) {
    return sdk::Error("unmarshal failed: " + err.text());
  }
  if (sdk::Error err = Stop(app)) return err;
  return Start(app, models);
}

sdk::Error Client::Run(sdk::App& app, const std::string& deviceID, std::string_view cmd) {
  std::shared_ptr<Pipeline> p = find(deviceID);
  if (!p) return sdk::Error("device not found");
  std::string order = orderText(cmd);
  if (!isFramed(order)) return sdk::Error("invalid cmd");
  return p->sendOrder(order);
}

sdk::Result<sdk::Value> Client::Debug(sdk::App& app, std::string_view args) {
  debug d;
  if (sdk::Error err = readDebug(args, d)) return {sdk::Value(), err};
  std::shared_ptr<Pipeline> p = find(d.DeviceID);
  if (!p) return {sdk::Value(), sdk::Error("device not found")};
  // The history is taken before the query orders leave, so the answer is
  // always the history held before any reply to them; those replies show
  // in later answers.
  std::vector<std::string> codes = p->codes();
  if (!d.Order.empty() && d.Order.front() == 'Q') {
    if (sdk::Error err = p->sendQueryOrders()) return {sdk::Value(), err};
  }
  if (codes.empty()) return {sdk::Value(), {}};
  sdk::List list;
  list.reserve(codes.size());
  for (std::string& c : codes) list.push_back(sdk::Value::makeString(std::move(c)));
  return {sdk::Value::makeList(std::move(list)), {}};
}

void Client::forEachPipeline(
    const std::function<void(const std::string&, const Pipeline&)>& f) const {
  sdk::MutexLock lk(mu_);
  for (const auto& [id, p] : byId_) f(id, *p);
}

std::vector<std::pair<std::string, PipelineMetrics>> Client::metrics() const {
  sdk::MutexLock lk(mu_);
  std::vector<std::pair<std::string, PipelineMetrics>> out;
  out.reserve(byId_.size());
  for (const auto& [id, p] : byId_) out.emplace_back(id, p->metrics());
  return out;
}

}  // namespace service
