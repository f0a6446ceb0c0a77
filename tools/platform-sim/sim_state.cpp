// What the simulator remembers and decides: the driver connection and the
// requests awaiting replies, the configuration fetches, the agent calls.

#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim.h"

namespace sim {
namespace {

using nlohmann::json;

// Invalid UTF-8 comes out as the replacement character, where the default handler would throw:
// driver queries and typed commands end up here and may hold any bytes. An indent of -1 keeps the
// result on one line.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json callJson(const AgentCall& c) {
  return json{{"id", c.id}, {"query", c.query}, {"token", c.token}, {"body", c.body}};
}

}  // namespace

// The lock keeps lines from different threads whole, and the flush shows each line to a reader at
// once.
void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << '\n' << std::flush;
}

// greeting_ and failuresLeft_ read opts_, as the parameter opts has been moved from by then; opts_
// must therefore be declared before them.
Sim::Sim(asio::io_context& ioc, Options opts)
    : ioc_(ioc),
      opts_(std::move(opts)),
      greeting_(opts_.greeting),
      failuresLeft_(opts_.failFirst) {}

// One driver is served at a time: a new link replaces the old one, whose waiting requests fail at
// once. When the old link later reports its own end, detached() ignores it, because link_ no
// longer points to it.
void Sim::attach(std::shared_ptr<DriverLink> link, std::string target) {
  if (link_) {
    link_->drop();
    failPending("connection closed: replaced by a new connection");
  }
  link_ = std::move(link);
  say("driver connected: " + target);
  // What a gateway reads from the query: the values decoded.
  std::size_t q = target.find('?');
  driverQuery_ = parseQuery(q == std::string::npos ? std::string_view()
                                                   : std::string_view(target).substr(q + 1));
  json who = json::object();
  for (const auto& [key, value] : driverQuery_) who[key] = value;
  say("driver identity: " + dump(who));
  queries_.push_back(std::move(target));
  // The greeting goes out before the waiters are told, so requests they send follow it. It gets no
  // entry in pending_.
  if (!greeting_.empty()) link_->send(greeting_);
  settleConnWaiters();
}

void Sim::detached(DriverLink* link, const std::string& reason) {
  if (link_.get() != link) return;
  link_.reset();
  say("driver disconnected: " + reason);
  failPending("connection closed: " + reason);
}

void Sim::onReply(DriverLink* link, std::string text) {
  std::string shown = text;
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  say("<- " + shown);
  // A reply from a replaced link, or one that nothing waits for, is only shown. Otherwise it
  // belongs to the oldest request, even one that has timed out and has an empty done: if A timed
  // out before B was sent, the first reply removes A silently and the second answers B.
  if (link_.get() != link || pending_.empty()) return;
  ++answered_;
  std::shared_ptr<Pending> p = pending_.front();
  pending_.pop_front();
  p->timer->cancel();
  if (p->done) p->done(ReplyOutcome{std::move(text), {}});
}

void Sim::onPong(const std::string& data) {
  ++pongs_;
  say("pong: " + data);
}

void Sim::onPing(const std::string& data) {
  ++pings_;
  say("ping from the driver (" + std::to_string(pings_) + "): " + data);
}

void Sim::sendRequest(std::string text, Millis bound, ReplyCallback done) {
  // With no driver, done runs before this method returns, so callers must be ready for that.
  if (!link_) {
    done(ReplyOutcome{std::nullopt, "no driver connected"});
    return;
  }
  say("-> " + text);
  auto p = std::make_shared<Pending>();
  p->done = std::move(done);
  // The bound counts from here and so includes any time the text waits in the link's queue.
  p->timer = std::make_shared<asio::steady_timer>(ioc_, bound);
  // A request whose bound has passed keeps its place: the driver answers
  // in order, so its late reply must not be taken for the next one's.
  p->timer->async_wait([p, bound](boost::system::error_code ec) {
    if (ec || !p->done) return;
    ReplyCallback cb = std::move(p->done);
    p->done = nullptr;
    cb(ReplyOutcome{std::nullopt, "no reply within " + std::to_string(bound.count()) + " ms"});
  });
  pending_.push_back(p);
  link_->send(std::move(text));
}

void Sim::failPending(const std::string& why) {
  std::deque<std::shared_ptr<Pending>> waiting;
  // The queue is emptied before any callback runs, so a callback may call sendRequest() without
  // changing the deque this loop walks. Clearing done also leaves a timer handler that is already
  // queued with nothing to call.
  waiting.swap(pending_);
  for (auto& p : waiting) {
    p->timer->cancel();
    if (p->done) {
      ReplyCallback cb = std::move(p->done);
      p->done = nullptr;
      cb(ReplyOutcome{std::nullopt, why});
    }
  }
}

bool Sim::closeDriver(int code, const std::string& reason) {
  if (!link_) return false;
  // True means only that a close was asked for. link_ stays set until the link's read ends and
  // calls detached().
  link_->close(code, reason);
  return true;
}

bool Sim::dropDriver() {
  if (!link_) return false;
  // This copy keeps the link alive while detached() resets link_. Calling detached() here updates
  // the state at once; the link's later read error finds link_ changed and does nothing.
  auto link = link_;
  link->drop();
  detached(link.get(), "dropped by the simulator");
  return true;
}

bool Sim::pingDriver(const std::string& data) {
  if (!link_) return false;
  link_->ping(data);
  return true;
}

bool Sim::floodDriver(const std::string& text, std::size_t count) {
  if (!link_) return false;
  say("flooding the driver with " + std::to_string(count) + " messages, reading nothing");
  // From now on the link passes no replies up, so requests still waiting end by their bound or
  // when the link is dropped or replaced.
  link_->flood(text, count);
  return true;
}

void Sim::waitForConnections(std::size_t count, Millis bound, std::function<void(bool)> done) {
  // The count covers all connections so far, closed ones included: with one already made, a count
  // of 2 waits for the next attach().
  if (queries_.size() >= count) {
    done(true);
    return;
  }
  auto w = std::make_shared<ConnWaiter>();
  w->count = count;
  w->done = std::move(done);
  w->timer = std::make_shared<asio::steady_timer>(ioc_, bound);
  w->timer->async_wait([this, w](boost::system::error_code ec) {
    if (ec || !w->done) return;
    auto cb = std::move(w->done);
    w->done = nullptr;
    std::erase(connWaiters_, w);
    cb(false);
  });
  connWaiters_.push_back(w);
}

void Sim::settleConnWaiters() {
  // Ready waiters are gathered first, because erasing from connWaiters_, or a callback adding to
  // it, would upset a loop over it.
  std::vector<std::shared_ptr<ConnWaiter>> ready;
  for (auto& w : connWaiters_) {
    if (w->done && queries_.size() >= w->count) ready.push_back(w);
  }
  for (auto& w : ready) {
    std::erase(connWaiters_, w);
    w->timer->cancel();
    auto cb = std::move(w->done);
    w->done = nullptr;
    cb(true);
  }
}

std::pair<int, std::string> Sim::fetchConfig(const std::string& target) {
  fetches_.push_back(target);
  say("config fetch: " + target);
  // The fetch is recorded before any failure is chosen, so failed ones are listed too. With
  // failFirst 2, the first two get 503 and the third goes on to configStatus and then the file.
  if (failuresLeft_ > 0) {
    --failuresLeft_;
    return {503, "service unavailable\n"};
  }
  if (opts_.configStatus != 200) return {opts_.configStatus, " simulated failure\n"};
  // Read on every request, so that a changed file is what "reload" gets.
  std::ifstream in(opts_.configPath, std::ios::binary);
  if (opts_.configPath.empty() || !in) return {500, "cannot read " + opts_.configPath + "\n"};
  std::ostringstream ss;
  ss << in.rdbuf();
  return {200, ss.str()};
}

int Sim::agentRegister(AgentCall call) {
  say("agent: register");
  registrations_.push_back(std::move(call));
  return opts_.consulStatus;
}

int Sim::agentCheckDeregister(AgentCall call) {
  say("agent: check deregister " + call.id);
  checkDeregistrations_.push_back(std::move(call));
  // A check status of 0 means none was set, and the general status applies.
  return opts_.consulCheckStatus != 0 ? opts_.consulCheckStatus : opts_.consulStatus;
}

int Sim::agentDeregister(AgentCall call) {
  say("agent: deregister " + call.id);
  deregistrations_.push_back(std::move(call));
  return opts_.consulStatus;
}

std::string Sim::registrationsJson() const {
  json j{{"registrations", json::array()},
         {"checkDeregistrations", json::array()},
         {"deregistrations", json::array()}};
  for (const auto& c : registrations_) j["registrations"].push_back(callJson(c));
  for (const auto& c : checkDeregistrations_) j["checkDeregistrations"].push_back(callJson(c));
  for (const auto& c : deregistrations_) j["deregistrations"].push_back(callJson(c));
  return dump(j);
}

// After a disconnect, "driver" still describes the last connection. "pending" includes timed-out
// requests whose late replies are still expected.
std::string Sim::stateJson() const {
  json driver = json::object();
  for (const auto& [key, value] : driverQuery_) driver[key] = value;
  return dump(json{{"connected", link_ != nullptr},
                   {"connections", queries_.size()},
                   {"queries", queries_},
                   {"driver", driver},
                   {"requestsAnswered", answered_},
                   {"configFetches", fetches_},
                   {"pending", pending_.size()},
                   {"pongs", pongs_},
                   {"pings", pings_}});
}

std::optional<std::string> Sim::requestFromCommand(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::string rest;
  std::getline(in, rest);
  // When rest is empty or all blanks, the search gives npos and erase() clears the whole string.
  rest.erase(0, rest.find_first_not_of(" \t"));
  // The number is used up by every line, even a raw or unknown one, so the ids sent may have gaps.
  std::string id = "sim-" + std::to_string(++serial_);
  if (word == "start" || word == "reload") return dump(json{{"requestId", id}, {"action", word}});
  if (word == "run") {
    std::string nodeId = rest.substr(0, rest.find_first_of(" \t"));
    // For "n1  stop" the node id is "n1", the search starts at 2 and the command begins at 4. With
    // a node id alone it finds nothing, and the command is sent as null.
    std::size_t cmdStart = rest.find_first_not_of(" \t", nodeId.size());
    std::string cmdText = cmdStart == std::string::npos ? "" : rest.substr(cmdStart);
    // With exceptions off, bad JSON gives a discarded value instead of throwing: 5 is sent as a
    // number, stop as a string.
    json cmd = cmdText.empty() ? json(nullptr) : json::parse(cmdText, nullptr, false);
    if (cmd.is_discarded()) cmd = cmdText;  // not JSON: sent as a string
    return dump(json{{"requestId", id},
                     {"action", "run"},
                     {"data", json{{"nodeId", nodeId}, {"command", cmd}}}});
  }
  if (word == "debug") {
    json arg = rest.empty() ? json(nullptr) : json::parse(rest, nullptr, false);
    if (arg.is_discarded()) arg = rest;
    return dump(json{{"requestId", id}, {"action", "debug"}, {"data", arg}});
  }
  // The text goes out unchecked, so malformed requests can be sent too; a bare "raw" gives an
  // empty message, not nullopt.
  if (word == "raw") return rest;
  if (!word.empty() && (word[0] == '{' || word[0] == '[' || word[0] == '"')) return line;
  return std::nullopt;
}

}  // namespace sim
