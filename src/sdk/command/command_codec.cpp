// Request decoding follows the platform's record-decoding rules, which act
// on the object's members in document order: every key that matches a
// field (exactly or regardless of case) sets it, so the last one counts,
// and a null leaves a text field as it was. The generic reader collapses
// repeated keys and sorts them, so the members are walked here on the raw
// text, after the reader has proved it valid.

#include "sdk/command/command_codec.h"

#include <optional>
#include <vector>

#include "sdk/core/json.h"
#include "sdk/core/text.h"

namespace sdk::command {
namespace {

struct Member {
  std::string_view key;    // the key's JSON string, quotes included
  std::string_view value;  // the value's JSON text
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// `i` at the opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  int depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The members of the object that `t` begins with, in document order. `t`
// has been read as valid JSON already; anything unexpected still fails
// cleanly rather than trusting that.
std::optional<std::vector<Member>> membersOf(std::string_view t) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::size_t i = t.starts_with(kBom) ? kBom.size() : 0;
  i = skipSpace(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::vector<Member> out;
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == '}') return out;
  while (i < t.size() && t[i] == '"') {
    std::size_t keyEnd = skipString(t, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    std::size_t v = skipSpace(t, keyEnd);
    if (v >= t.size() || t[v] != ':') return std::nullopt;
    v = skipSpace(t, v + 1);
    std::size_t valueEnd = skipValue(t, v);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    out.push_back(Member{t.substr(i, keyEnd - i), t.substr(v, valueEnd - v)});
    i = skipSpace(t, valueEnd);
    if (i < t.size() && t[i] == '}') return out;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = skipSpace(t, i + 1);
  }
  return std::nullopt;
}

Error typeError(const Value& v, std::string_view target) {
  return json::cannotUnmarshal(v.kind(), target);
}

// One field a member may set.
struct Field {
  std::string_view name;
  std::string* text = nullptr;  // a text field...
  Value* any = nullptr;         // ...or a field of any JSON value
};

// Applies the members of the object `text` to `fields`. Every member is
// applied even after a type mismatch; the first mismatch is the result.
Error applyMembers(std::string_view text, std::string_view record,
                   std::initializer_list<Field> fields) {
  std::optional<std::vector<Member>> members = membersOf(text);
  if (!members) return Error("json: invalid input");
  Error first;
  for (const Member& m : *members) {
    Result<Value> key = json::parse(m.key);
    if (key.err || key.value.kind() != Kind::String) return Error("json: invalid input");
    for (const Field& f : fields) {
      if (!text::equalFold(key.value.asString(), f.name)) continue;
      Result<Value> v = json::parse(m.value);
      if (v.err) return v.err;
      if (f.any != nullptr) {
        *f.any = v.value;
      } else if (v.value.kind() == Kind::String) {
        *f.text = v.value.asString();
      } else if (!v.value.isNull() && !first) {
        first =
            typeError(v.value, std::string(record) + "." + std::string(f.name) + " of type string");
      }
      break;
    }
  }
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

Reply run(const Request& req, const Target& t) {
  Result<std::string> data = json::write(req.data);
  if (data.err) return messageReply(req.requestId, kFailed, withText(kCommandError, data.err));
  Result<Command> cmd = decodeCommand(data.value);
  if (cmd.err) return messageReply(req.requestId, kFailed, withText(kCommandError, cmd.err));
  Result<std::string> bytes = json::write(cmd.value.command);
  if (bytes.err) return messageReply(req.requestId, kFailed, withText(kCommandError, bytes.err));
  if (Error e = t.driver.Run(t.app, cmd.value.nodeId, bytes.value)) {
    return messageReply(req.requestId, kFailed, e.text());
  }
  return messageReply(req.requestId, kOk, kCommandWritten);
}

Reply debug(const Request& req, const Target& t) {
  Result<std::string> data = json::write(req.data);
  if (data.err) return messageReply(req.requestId, kFailed, withText(kEncodeError, data.err));
  Result<Value> r = t.driver.Debug(t.app, data.value);
  if (r.err) return messageReply(req.requestId, kFailed, r.err.text());
  return Reply{req.requestId, kOk, r.value};
}

}  // namespace

Result<Request> decodeRequest(std::string_view message) {
  Result<Value> doc = json::parse(message, /*allowTrailing=*/true);
  if (doc.err) return {{}, doc.err};
  Request req;
  // A bare null is no request at all; it is answered as one without id
  // and action rather than ending the connection.
  if (doc.value.isNull()) return {std::move(req), {}};
  if (doc.value.kind() != Kind::Map) return {{}, typeError(doc.value, "request")};
  Error e =
      applyMembers(message, "request",
                   {Field{"requestId", &req.requestId, nullptr},
                    Field{"action", &req.action, nullptr}, Field{"data", nullptr, &req.data}});
  if (e) return {{}, e};
  return {std::move(req), {}};
}

Result<Command> decodeCommand(std::string_view text) {
  Result<Value> doc = json::parse(text, /*allowTrailing=*/true);
  if (doc.err) return {{}, doc.err};
  Command cmd;
  if (doc.value.isNull()) return {std::move(cmd), {}};
  if (doc.value.kind() != Kind::Map) return {{}, typeError(doc.value, "command")};
  Error e = applyMembers(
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
