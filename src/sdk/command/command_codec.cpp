// Request decoding follows the platform's record-decoding rules, which act
// on the object's members in document order: every key that matches a
// field (exactly or regardless of case) sets it, so the last one counts,
// and a null leaves a text field as it was. The message is read once: the
// member walk hands on each member as it is read, and only the argument's
// re-encoded text is kept.

#include "sdk/command/command_codec.h"

#include "sdk/core/json.h"
#include "sdk/core/text.h"

namespace sdk::command {
namespace {

// One field a member may set.
struct Field {
  std::string_view name;
  std::string* text = nullptr;  // a text field...
  std::string* json = nullptr;  // ...or a field of any JSON value, kept re-encoded
};

// Decodes the object `text` into `fields`. Every member is applied even
// after a type mismatch; the first mismatch is the result. A bare null
// leaves every field as it was; any other value than an object fails.
Error decodeRecord(std::string_view text, std::string_view record,
                   std::initializer_list<Field> fields) {
  auto fieldOf = [&](std::string_view key) -> const Field* {
    for (const Field& f : fields) {
      if (text::equalFold(key, f.name)) return &f;
    }
    return nullptr;
  };
  Error first;
  auto wantJson = [&](std::string_view key) {
    const Field* f = fieldOf(key);
    return f != nullptr && f->json != nullptr;
  };
  auto apply = [&](json::Member&& m) {
    const Field* f = fieldOf(m.key);
    if (f == nullptr) return;
    if (f->json != nullptr) {
      *f->json = std::move(m.json);
    } else if (m.kind == Kind::String) {
      *f->text = std::move(m.string);
    } else if (m.kind != Kind::Null && !first) {
      first = json::cannotUnmarshal(
          m.kind, std::string(record) + "." + std::string(f->name) + " of type string");
    }
  };
  Result<Kind> kind = json::readMembers(text, /*allowTrailing=*/true, wantJson, apply);
  if (kind.err) return kind.err;
  if (kind.value != Kind::Map && kind.value != Kind::Null)
    return json::cannotUnmarshal(kind.value, record);
  return first;
}

Value messageRecord(std::string_view text) {
  Map m;
  m.emplace("message", Value::makeString(std::string(text)));
  return Value::makeMap(std::move(m));
}

std::string withText(std::string_view prefix, const Error& e) {
  return std::string(prefix) + e.text();
}

Reply startOrReload(const Request& req, const Target& t, bool reload) {
  Result<std::string> cfg;
  if (t.getConfig) {
    cfg = t.getConfig();
  } else {
    cfg.err = Error("no configuration source");
  }
  if (cfg.err) return messageReply(req.requestId, kFailed, withText(kConfigError, cfg.err));
  Error e = reload ? t.driver.Reload(t.app, cfg.value) : t.driver.Start(t.app, cfg.value);
  if (e) return messageReply(req.requestId, kFailed, e.text());
  return messageReply(req.requestId, kOk, reload ? kReloaded : kStarted);
}

// The argument is re-encoded already, and so is the command taken from it.
Reply run(const Request& req, const Target& t) {
  Result<Command> cmd = decodeCommand(req.data);
  if (cmd.err) return messageReply(req.requestId, kFailed, withText(kCommandError, cmd.err));
  if (Error e = t.driver.Run(t.app, cmd.value.nodeId, cmd.value.command)) {
    return messageReply(req.requestId, kFailed, e.text());
  }
  return messageReply(req.requestId, kOk, kCommandWritten);
}

Reply debug(const Request& req, const Target& t) {
  Result<Value> r = t.driver.Debug(t.app, req.data);
  if (r.err) return messageReply(req.requestId, kFailed, r.err.text());
  return Reply{req.requestId, kOk, r.value};
}

}  // namespace

Result<Request> decodeRequest(std::string_view message) {
  Request req;
  // A bare null is no request at all; it is answered as one without id
  // and action rather than ending the connection.
  Error e =
      decodeRecord(message, "request",
                   {Field{"requestId", &req.requestId, nullptr},
                    Field{"action", &req.action, nullptr}, Field{"data", nullptr, &req.data}});
  if (e) return {{}, e};
  return {std::move(req), {}};
}

Result<Command> decodeCommand(std::string_view text) {
  Command cmd;
  Error e = decodeRecord(
      text, "command",
      {Field{"nodeId", &cmd.nodeId, nullptr}, Field{"command", nullptr, &cmd.command}});
  if (e) return {{}, e};
  return {std::move(cmd), {}};
}

Reply messageReply(std::string requestId, int code, std::string_view text) {
  return Reply{std::move(requestId), code, messageRecord(text)};
}

Result<std::string> encodeReply(const Reply& r) {
  std::string out = "{\"requestId\":";
  json::appendString(out, r.requestId);
  out += ",\"data\":{\"code\":";
  json::appendInt(out, r.code);
  out += ",\"result\":";
  if (Error e = json::append(out, r.result)) return {{}, e};
  out += "}}\n";
  return {std::move(out), {}};
}

std::string replyMessage(const Reply& r) {
  Result<std::string> text = encodeReply(r);
  if (!text.err) return std::move(text.value);
  return encodeReply(messageReply(r.requestId, kFailed, withText(kEncodeError, text.err))).value;
}

Reply handle(const Request& req, const Target& t) {
  if (req.action == "start") return startOrReload(req, t, false);
  if (req.action == "reload") return startOrReload(req, t, true);
  if (req.action == "run") return run(req, t);
  if (req.action == "debug") return debug(req, t);
  return messageReply(req.requestId, kFailed, kNoAction);
}

}  // namespace sdk::command
